/*
 * Prepares a restore to CIFS shares. initializeRestoreTargets_Impl keeps the volume sets whose
 * content is CIFS, turns the application elements of the request into target shares with their
 * accounts, and stores the object mappings. createSourceApplication rebuilds a share from the
 * entity recorded with a backup. Elements that cannot be used are skipped, not treated as
 * failures.
 */
#include "hostagents/zurozira/das/win_cifs_restore_service.h"

#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/das/cifs.h"
#include "hostagents/zurozira/model/managed_entity.h"

WinCifsRestoreService::WinCifsRestoreService(ServiceProvider* provider, SessionContext* session)
    : DasRestoreService(provider, session)
{}

WinCifsRestoreService::~WinCifsRestoreService() = default;

int WinCifsRestoreService::initializeRestoreTargets_Impl(ExecutionResult&, const std::string& applications,
                                                         const VolumeSetList& volumeSets,
                                                         const ObjectMappings& mappings, const OpenFiles&)
{
    for (const std::shared_ptr<RestoreVolumeSet>& set : volumeSets) {
        std::vector<std::string> entities;
        // The first entity's type stands for the whole set; the emptiness test has to come before
        // front(), which is undefined on an empty vector.
        set->getProtectableEntityXml(entities);
        // Sets of other kinds, or of none, belong to other services.
        if (!entities.empty() && ManagedEntity(entities.front()).getType() == CIFS::kType)
            getVolumeSets().push_back(set);
    }

    // The root owns the parsed tree and must outlive the loop, which walks it through plain
    // pointers. Empty text gives a null root and so no targets.
    std::unique_ptr<XmlCommand> root(applications.empty() ? nullptr : XmlCommand::create(applications));
    if (root && root->name == "applications") {
        for (const XmlCommand* element = root->firstChild; element; element = element->nextSibling) {
            if (element->name != "application")
                continue;
            std::string type;
            std::string name;
            if (!element->lookupAttribute("type", type) || !element->lookupAttribute("name", name))
                continue;
            if (type != CIFS::kType)
                continue;
            std::string user;
            std::string key;
            // Both attributes are required: a share with only a username is skipped like one with
            // neither, and the loop goes on.
            if (!element->lookupAttribute("username", user) || !element->lookupAttribute("key", key)) {
                LOG_INFO("WinCifsRestoreService: share %s carries no account\n", name);
                continue;
            }
            // The "key" attribute holds the password in protected form; it is decrypted here, so
            // the target object receives it in clear.
            restoreTargets().push_back(std::make_shared<CIFS>(name, user, decryptString(key)));
        }
    }
    // Done even when no target was found, and the result is still 0.
    getObjectMappings() = mappings;
    return 0;
}

std::shared_ptr<Application> WinCifsRestoreService::createSourceApplication(const ManagedEntity& entity)
{
    // Null tells the caller that the entity is of another type.
    if (entity.getType() != CIFS::kType)
        return nullptr;
    return std::make_shared<CIFS>(entity);
}

std::shared_ptr<Application> WinCifsRestoreService::createMountedApplication(const std::string&, const std::string&,
                                                                             const std::string&)
{
    // No mounted application is offered for CIFS, whatever the arguments.
    return nullptr;
}

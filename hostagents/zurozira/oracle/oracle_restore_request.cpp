// The readers of the job's restore request. Each parses the text afresh: the request is small and the readers are
// called a few times per job.
#include "hostagents/zurozira/oracle/oracle_restore_service.h"

#include "hostagents/zurozira/common/date_time_text.h"
#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/oracle/oracle_backup_metadata.h"
#include "hostagents/zurozira/session/request_masking.h"
#include "rux/common/utils/string_utils.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// getMountType looks this key up in two option lists, the request's policy options first and then
// the options of a backed-up application.
constexpr const char* kMountTypeKey = "quorlintype";

using ElementVisit = std::function<void(XmlCommand&)>;

// Every child of `parent` named `name`, in document order.
void eachChildNamed(XmlCommand& parent, const char* name, const ElementVisit& visit)
{
    // Direct children only, with no early stop, so a visitor that wants the first match has to
    // remember that it has one. The next sibling is read after the visit, so a visitor must not
    // remove or relink its child.
    for (XmlCommand* child = parent.firstChild; child; child = child->nextSibling) {
        if (child->name == name)
            visit(*child);
    }
}

// Every element at the end of a path of child names below `parent` (all elements of each name, in order).
void eachElementAt(XmlCommand& parent, const std::vector<const char*>& path, const ElementVisit& visit,
                   size_t depth = 0)
{
    // With the path {"a", "b"}, depth 0 walks the children "a", depth 1 their children "b", and
    // depth 2 equals the path's size, so each "b" is visited. An empty path visits `parent`
    // itself.
    if (depth == path.size()) {
        visit(parent);
        return;
    }
    eachChildNamed(parent, path[depth], [&](XmlCommand& child) { eachElementAt(child, path, visit, depth + 1); });
}

// The parsed request, or null when there is none or it is not XML.
std::unique_ptr<XmlCommand> parsedRequest(const std::string& text)
{
    std::unique_ptr<XmlCommand> root(XmlCommand::create(text));
    // A root without a name counts as text that did not parse, so callers need to test the pointer
    // only.
    if (root && root->name.empty())
        root.reset();
    // The caller owns the whole tree. Element pointers taken from it are good only while this
    // pointer lives, which is why each reader keeps `root` until its end and returns copied
    // strings.
    return root;
}

// An element for a log line, with every secret of its option lists masked.
std::string loggableXml(const XmlCommand& element) { return maskSecretsKeepingLength(element.toXml(true)); }

} // namespace

int OracleRestoreService::getBackupHostTimeZone(std::string& timeZone, bool& daylightSaving) const
{
    std::unique_ptr<XmlCommand> root = parsedRequest(getBackupMetadata());
    if (!root)
        return 1;
    XmlCommand* backupHost = nullptr;
    // The first hostObjectMetadata that has a backupHost decides. Earlier ones without it are
    // passed over, and later ones are not looked into.
    eachChildNamed(*root, "hostObjectMetadata", [&](XmlCommand& metadata) {
        if (!backupHost)
            backupHost = metadata.findChild("backupHost");
    });
    if (!backupHost)
        return 1;
    timeZone = backupHost->getAttribute("timeZone");
    daylightSaving = isDaylightFlag(backupHost->getAttribute("isdst"));
    return 0;
}

std::string OracleRestoreService::getImageName() const
{
    std::unique_ptr<XmlCommand> root = parsedRequest(getBackupMetadata());
    // The root's name is tested first, so a "backupname" on another kind of request is ignored.
    return root && root->name == "restore-init" ? root->getAttribute("backupname") : std::string();
}

std::string OracleRestoreService::getMountType() const
{
    std::string mountType;
    std::unique_ptr<XmlCommand> root = parsedRequest(getBackupMetadata());
    if (!root)
        return mountType;
    if (root->name == "restore-init") {
        LOG_INFO("RestoreService.Oracle: getMountType determine mounttype=%s\n", getMaskedBackupMetadata());
        std::string policyOptions;
        if (root->lookupAttribute("policyoptions", policyOptions) &&
            getOptionValue(policyOptions, kMountTypeKey, mountType))
            LOG_INFO("RestoreService.Oracle: getMountType mount-type=%s\n", mountType);
    }
    // Policy options go before application options. A key that is there with an empty value does
    // not count as an answer, and the search goes on below.
    if (!mountType.empty())
        return mountType;
    // The first application of each list that carries options speaks for the list; a later list's word wins.
    eachElementAt(*root, {"hostObjectMetadata", "backupHost", "applications"}, [&](XmlCommand& applications) {
        // In a list of A without options, B with options and C with options, only B is asked. If
        // B's options lack the key, C is not tried.
        XmlCommand* optioned = nullptr;
        eachChildNamed(applications, "application", [&](XmlCommand& application) {
            if (!optioned && application.findAttribute("options"))
                optioned = &application;
        });
        if (!optioned)
            return;
        // Read into its own variable so that a list without the key keeps an earlier list's
        // answer: "log" from the first list stays when the second has no key.
        std::string found;
        if (getOptionValue(optioned->getAttribute("options"), kMountTypeKey, found)) {
            mountType = found;
            LOG_INFO("RestoreService.Oracle: getMountType from application option mount-type=%s\n", mountType);
        } else {
            LOG_INFO("RestoreService.Oracle: getMountType unable to determine mount type\n");
        }
    });
    return mountType;
}

std::string OracleRestoreService::getSID() const
{
    std::string sid;
    std::unique_ptr<XmlCommand> root = parsedRequest(getBackupMetadata());
    XmlCommand* metadata = root ? root->findChild("hostObjectMetadata") : nullptr;
    if (!metadata)
        return sid;
    for (XmlCommand* child = metadata->firstChild; child; child = child->nextSibling) {
        LOG_INFO("RestoreService.Oracle: getSID= %s\n", child->name);
        // Only a host that also describes its applications and volume sets names the image's databases.
        if (child->name != "backupHost" || !child->findChild("applicationsAndVolumesets"))
            continue;
        // The names come from the "applications" lists directly under the host; its
        // applicationsAndVolumesets child only qualifies the host and is not searched here.
        eachChildNamed(*child, "applications", [&](XmlCommand& applications) {
            for (XmlCommand* application = applications.firstChild; application;
                 application = application->nextSibling) {
                if (application->name != "application")
                    continue;
                LOG_INFO("RestoreService.Oracle: getSID= %s\n", loggableXml(*application));
                std::string name;
                // An application without a name attribute is passed over and the next one in the
                // list is tried.
                if (application->lookupAttribute("name", name)) {
                    sid = name;
                    LOG_INFO("RestoreService.Oracle: getSID=%s\n", sid);
                    break;
                }
            }
        });
    }
    return sid;
}

std::string OracleRestoreService::getOracleHomeFromImage(const std::string& database) const
{
    std::string home;
    std::unique_ptr<XmlCommand> root = parsedRequest(getBackupMetadata());
    if (!root)
        return home;
    eachElementAt(*root, {"hostObjectMetadata", "backupHost", "applicationsAndVolumesets", "applications"},
                  [&](XmlCommand& applications) {
                      for (XmlCommand* application = applications.firstChild; application;
                           application = application->nextSibling) {
                          if (application->name != "application")
                              continue;
                          std::string type, name, found;
                          // A missing attribute does not rule an application out: one with no type
                          // and the name "ORCL" matches the database "orcl", while a type other
                          // than Oracle is skipped.
                          if (application->lookupAttribute("type", type) && !equalsNoCase(type, "Oracle"))
                              continue;
                          if (application->lookupAttribute("name", name) && !equalsNoCase(name, database))
                              continue;
                          // A matching application that records no home does not end the search;
                          // the next match in the list may still give one.
                          if (application->lookupAttribute("ORACLE_HOME", found)) {
                              home = found;
                              LOG_INFO("RestoreService.Oracle: dbname_=%s, ORACLE_HOME_=%s\n", name, home);
                              break;
                          }
                      }
                  });
    return home;
}

int OracleRestoreService::getDiskgroup()
{
    if (getBackupMetadata().empty())
        return 1;
    std::unique_ptr<XmlCommand> root = parsedRequest(getBackupMetadata());
    XmlCommand* metadata = root ? root->findChild("hostObjectMetadata") : nullptr;
    // Text that does not parse is treated like a request that lists no diskgroup: the result is 0
    // and nothing is added.
    if (!metadata)
        return 0;
    eachElementAt(*metadata,
                  {"backupHost", "applicationsAndVolumesets", "volumeSets", "volumeSet", "stagingVolumeGroup",
                   "stagingVolume", "protectableEntities", "entity"},
                  [&](XmlCommand& entity) {
                      std::string name;
                      // The description must be exactly "Diskgroup", in this letter case, and an
                      // entity without a name is skipped.
                      if (entity.getAttribute("entityDescription") != "Diskgroup" ||
                          !entity.lookupAttribute("entityName", name))
                          return;
                      LOG_INFO("RestoreService.Oracle: getDiskgroup=%s\n", name);
                      // The set keeps a name once even when several staging volumes list it, so
                      // prepareInBandRestore stops each diskgroup once. Names from earlier calls
                      // stay.
                      diskgroups_.insert(name);
                  });
    return 0;
}

void OracleRestoreService::readRestoreInitFlags(bool& endOfMultiRestore)
{
    LOG_INFO("RestoreService.Oracle:restoreInit--\n");
    if (getBackupMetadata().empty())
        return;
    LOG_INFO("RestoreService.Oracle:restoreInit---- %s\n", getMaskedBackupMetadata());
    std::unique_ptr<XmlCommand> root = parsedRequest(getBackupMetadata());
    if (!root)
        return;
    // These flags are set afresh from a restore-init root; under another root they, and the
    // caller's endOfMultiRestore, keep their values.
    if (root->name == "restore-init") {
        const std::string multi = root->getAttribute("mulitRestore");
        const std::string multiEnd = root->getAttribute("mulitRestoreEnd");
        const std::string opName = root->getAttribute("multiRestoreOpname");
        multiRestore_ = equalsNoCase(multi, "true");
        multiRestoreEnd_ = equalsNoCase(multiEnd, "true");
        endOfMultiRestore = multiRestoreEnd_;
        // Unlike the flags, an operation name set earlier survives a request that gives none.
        if (!opName.empty())
            multiRestoreOpName_ = opName;
        std::string child;
        // Without the attribute each image keeps its own childBackup. The images must be loaded
        // before this runs, as the value is written to their metadata and kept nowhere else.
        if (root->lookupAttribute("child", child)) {
            for (OracleRestoreImage& image : images_)
                image.backupPiece->childBackup = equalsNoCase(child, "true");
        }
        asmRebalance_ = equalsNoCase(root->getAttribute("migrateasm"), "yes");
        // Has to be read before the restore options, because the loop below asks it whether an
        // option may turn on the ASM mount.
        nasStaging_ = root->getBoolAttribute("nasStaging");
        LOG_INFO("RestoreService.Oracle: multiResotre=%s, multiRestoreEnd=%s, multiOpName=%s\n", multi, multiEnd,
                 opName);
    }
    XmlCommand* options = root->findChild("restore-options");
    if (!options)
        return;
    LOG_INFO("RestoreService.Oracle: restoptions=%s\n", loggableXml(*options));
    // Both live outside the visitor so that its log line shows what the options so far have given;
    // nothing else reads them.
    std::string volumeGroup, nodeList;
    eachChildNamed(*options, "restore-option", [&](XmlCommand& option) {
        const std::string name = option.getAttribute("name");
        const std::string value = option.getAttribute("value");
        if (name == "asmracnodelist") {
            nodeList = value;
            LOG_INFO("RestoreService.Oracle: asmracnodelist=%s\n", value);
            // With NAS staging neither a node list nor a volume group makes this an ASM mount. The
            // flag is only raised here, so a request without these options does not lower it.
            if (!nasStaging_)
                asmMount_ = true;
        } else if (!nasStaging_ && name == "volgroupname") {
            volumeGroup = value;
            asmVolumeGroup_ = value;
            LOG_INFO("RestoreService.Oracle: volgrp=%s\n", value);
            asmMount_ = true;
        } else if (name == "restoretype") {
            LOG_INFO("RestoreService.Oracle: restoretype=%s\n", value);
            // Assigned rather than only raised, so the last restoretype option decides:
            // "ASMSwitch" gives true, and a different value after it gives false again. When true,
            // prepareApplicationsForRestore_Impl returns before its target checks.
            asmSwitch_ = equalsNoCase(value, "asmswitch");
        }
        LOG_INFO("RestoreService.Oracle: volgrpname=%s, asmnodelist=%s\n", volumeGroup, nodeList);
    });
}

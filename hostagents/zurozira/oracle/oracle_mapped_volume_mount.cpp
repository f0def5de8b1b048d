// The mount of the volumes mapped from the image: the restore service's common mount, then, for an image mounted
// as a database, the job's configuration files copied where the application mount looks for them: the
// diskgroup's metadata folder for an image staged on ASM, else the mounted file system.
#include "hostagents/zurozira/oracle/oracle_restore_service.h"

#include "hostagents/platform/files.h"
#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/oracle/asm_instance.h"
#include "hostagents/zurozira/oracle/rman_backup_options.h"
#include "rux/common/utils/string_utils.h"

#include <sstream>

namespace {

constexpr const char* kMetadataRoot = "/tal/touch";
// The files hold the image's protected password: for the agent's account only.
constexpr uint32_t kConfigFileMode = 0600;

// The whole stream, left at its start for the next image and the later steps.
bool readRewound(std::iostream& stream, std::string& text)
{
    stream.clear();
    stream.seekg(0, std::ios::beg);
    std::ostringstream content;
    content << stream.rdbuf();
    const bool read = !stream.bad();
    text = content.str();
    stream.clear();
    stream.seekg(0, std::ios::beg);
    return read;
}

// A file name the job hands over is written under the folder by that name only.
bool isOwnFileName(const std::string& name)
{
    return !name.empty() && name.find_first_of("/\\") == std::string::npos && name.find("..") == std::string::npos;
}

} // namespace

int OracleRestoreService::mountMappedVolumes_Impl(ExecutionResult& result)
{
    if (!hasOracleApplications_)
        return 0;
    LOG_INFO("RestoreService.Oracle: mountMappedVolumes_Impl, super\n");
    const int mounted = RestoreService::mountMappedVolumes_Impl(result);
    if (mounted != 0)
        return mounted;
    if (getOperationType() != kOperationMount)
        return 0;
    LOG_INFO("RestoreService.Oracle: mountMappedVolumes_Impl \n");

    // Only the job's own policy options say how the image is mounted here, not the applications' options.
    std::string mountType;
    std::unique_ptr<XmlCommand> root(XmlCommand::create(getBackupMetadata()));
    std::string policyOptions;
    if (root && root->name == "restore-init" && root->lookupAttribute("policyoptions", policyOptions)) {
        getOptionValue(policyOptions, "quorlintype", mountType);
        LOG_INFO("RestoreService.Oracle: mountMappedVolumes_Impl mount-type=%s\n", mountType);
    }
    if (!mountType.empty() && !equalsNoCase(mountType, "db"))
        return 0;
    gatherRestoredMountpoints();

    const NameValueCollection provisioning = getProvisioningOptions();
    for (const OracleRestoreImage& image : images_) {
        std::string folder;
        std::vector<std::string> imagePlaces;
        getRestoredMountpoints(image.sid, imagePlaces);
        const bool imageOnAsm = image.options && image.options->asmDestination;
        if (!nasStaging_ && (imageOnAsm || asmMount_)) {
            asmMount_ = true;
            if (provisioning.getCollection(image.sid).getValue("username", "").empty())
                LOG_WARN("RestoreService.Oracle: mountMappedVolumes_Impl missing Oracle OS username\n");
            LOG_INFO("RestoreService.Oracle: mountMappedVolumes_Impl, process application post mount with ASM "
                     "staging \n");
            platform::files().makeDirectories(kMetadataRoot, 0755);
            // The place names a folder under the metadata root: only a diskgroup name stays inside it.
            if (!imagePlaces.empty() && ASMInstance::isAsmName(imagePlaces.front())) {
                folder = std::string(kMetadataRoot) + "\\" + upperCased(imagePlaces.front());
                platform::files().makeDirectories(folder, 0755);
            }
        } else if (!restoredMountPoints_.empty()) {
            folder = restoredMountPoints_.back();
        }
        LOG_INFO("RestoreService.Oracle: mountMappedVolumes_Impl, initialize restore diskgroup dir %s\n", folder);
        if (asmMount_ && !imagePlaces.empty()) {
            LOG_INFO("RestoreService.Oracle: mountMappedVolumes_Impl, cleanup restore diskgroup dir %s\n",
                     imagePlaces.front());
            cleanupMetaData(imagePlaces.front(), false);
        }
        // Without a folder the files would land at the drive's root.
        if (folder.empty()) {
            LOG_WARN("RestoreService.Oracle: mountMappedVolumes_Impl, no folder for the configuration files of %s\n",
                     image.sid);
            continue;
        }
        for (const auto& [name, stream] : getConfigFiles()) {
            if (equalsNoCase(name, "oradata")) {
                LOG_INFO("RestoreService.Oracle: mountMappedVolumes_Impl, skipped initialize restore targets "
                         "filename %s\n",
                         name);
                continue;
            }
            if (!isOwnFileName(name)) {
                LOG_WARN("RestoreService.Oracle: mountMappedVolumes_Impl, skipped configuration file %s: not a "
                         "plain file name\n",
                         name);
                continue;
            }
            const std::string target = folder + "\\" + name;
            LOG_INFO("RestoreService.Oracle: mountMappedVolumes_Impl, initialize restore targets filename %s\n",
                     target);
            std::string content;
            if (!stream || !readRewound(*stream, content) ||
                !platform::files().writeFileAtomically(target, content, kConfigFileMode))
                LOG_WARN("RestoreService.Oracle: mountMappedVolumes_Impl, configuration file %s not written\n", target);
        }
    }
    return 0;
}

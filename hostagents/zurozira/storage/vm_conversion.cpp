/*
 * Turns a conversion request into an XML document and a script run. convert2Vm parses the mount
 * map into one tree that the optional disk migration and the volume mappings share, while
 * findBootDiskIndex parses the original text again for itself. The order is job name check,
 * migration, boot disk lookup, document, script, and a failure at one step returns at once and
 * skips the rest. cleanUp is a separate call that uses nothing from convert2Vm except the session
 * both were given.
 */
#include "hostagents/zurozira/storage/vm_conversion.h"

#include "hostagents/platform/files.h"
#include "hostagents/zurozira/common/child_process_runner.h"
#include "hostagents/zurozira/common/plain_name.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/session/execution_result.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/storage/oracle_reconfiguration.h"
#include "hostagents/zurozira/storage/smart_disk_syncer.h"

#include <cctype>
#include <iterator>
#include <memory>
#include <set>
#include <strings.h>

namespace {

constexpr const char* kConvert = "StorageMgmtService::convert2Vm_Impl";
// Copied as they stand into services_to_postpone. The second one reads ^MSSQL\$ once C++ has
// unescaped it, which has the form of a regular expression; no matching is done here, so that is
// left to whoever reads the document.
constexpr const char* kServicesToPostpone[] = {"MSExchangeIS", "^MSSQL\\$", "MSSQLSERVER"};
// The configuration may carry credentials in its opaque options.
constexpr uint32_t kConfigurationMode = 0600;

// The number of a disk named \\.\PHYSICALDRIVE<n> (any case), nothing more and nothing less.
std::optional<unsigned> physicalDriveNumber(const std::string& name)
{
    static const std::string prefix = "\\\\.\\PHYSICALDRIVE";
    // At least one and at most nine characters must follow the prefix. Nine digits give at most
    // 999999999, which fits a 32-bit unsigned, so the sum below cannot overflow.
    if (name.size() <= prefix.size() || name.size() > prefix.size() + 9 ||
        strncasecmp(name.c_str(), prefix.c_str(), prefix.size()) != 0)
        return std::nullopt;
    unsigned number = 0;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i])))
            return std::nullopt;
        // For a name ending in 12 the number goes 0, 1, then 1 * 10 + 2 = 12.
        number = number * 10 + static_cast<unsigned>(name[i] - '0');
    }
    return number;
}

void addTextChild(XmlCommand& parent, const char* name, const std::string& text)
{
    parent.addChild(new XmlCommand(name, text));
}

XmlCommand* makeMapping(const XmlCommand& vol)
{
    // Each pair is the attribute written to the mapping, then the vol attribute it is read from.
    static const std::pair<const char*, const char*> attributes[] = {
        {"source_mount", "backedupmountpoint"},
        {"current_mount", "mountedmountpoint"},
        {"source_device", "backedupvolumeid"},
        {"current_device", "mountedvolumeid"},
    };
    auto* mapping = new XmlCommand("mapping");
    for (const auto& [name, from] : attributes) {
        const std::string value = vol.getAttribute(from);
        // An empty value leaves its attribute out: a vol with only backedupvolumeid gives a
        // mapping with source_device alone.
        if (!value.empty())
            mapping->setAttribute(name, value);
    }
    return mapping;
}

// Each vol's mapping in front of the earlier ones: the last app's last vol comes first.
XmlCommand* makeVolumeMappings(XmlCommand& mountMap)
{
    auto* mappings = new XmlCommand("volume_mappings");
    for (XmlCommand* app = mountMap.firstChild; app; app = app->nextSibling) {
        if (app->name != "app")
            continue;
        for (XmlCommand* vol = app->firstChild; vol; vol = vol->nextSibling) {
            if (vol->name == "vol")
                mappings->addChild(makeMapping(*vol));
        }
    }
    return mappings;
}

// The document as it may be logged: the opaque options hidden.
std::string maskedDocument(XmlCommand& configuration)
{
    XmlCommand* options = configuration.findChild("opaque_options");
    if (!options || options->text.empty())
        return configuration.serialize();
    // The live tree is changed for one serialization and then put back, so the caller's
    // configuration still holds the real options. The mask has a fixed length and does not show
    // how long they are.
    const std::string kept = options->text;
    options->text = "********";
    const std::string masked = configuration.serialize();
    options->text = kept;
    return masked;
}

// For the log line only: the command vector itself is run without these quotes, and a quote inside
// the element is not escaped.
std::string quotedForLog(const std::string& element)
{
    if (element.find_first_of(" \"") == std::string::npos)
        return element;
    return "\"" + element + "\"";
}

} // namespace

// The session is kept as a bare pointer and not released here, so it must outlive this object.
VmConversion::VmConversion(SessionContext* session) : session_(session) {}

int VmConversion::migrateDisks(const std::string& targetPlatform, const std::string& sourceType, XmlCommand* mountMap,
                               XmlCommand* mappingInformation)
{
    SmartDiskSyncer syncer(targetPlatform, sourceType, ExecutionResult(), session_);
    return syncer.migrateDisks(mountMap, mappingInformation);
}

int VmConversion::convert2Vm(const std::string& mountMapText, const std::string& targetPlatform,
                             const std::string& sourceType, const std::string& applianceIp,
                             const std::string& reposBaseUrl, const std::string& opaqueOptions,
                             const std::string& vmInformation)
{
    // The job name becomes the job folder's name: anything but one plain name could lead the document, and the
    // script that reads it, elsewhere. Refused before a disk or a file is written.
    const std::string jobName = session_ ? session_->getJobName() : std::string();
    if (!isPlainName(jobName)) {
        LOG_WARN("%s: Refusing job name %s as a folder name", kConvert, jobName);
        return kCannotOpenConfiguration;
    }

    std::string migrated = "false";
    XmlCommand configuration("configuration");
    XmlCommand mountMap;
    mountMap.parse(mountMapText);
    LOG_INFO("mountMap %s", mountMapText);

    if (!vmInformation.empty()) {
        LOG_INFO("%s: Invoking Data Disk Migration", kConvert);
        migrated = "true";
        XmlCommand mappingInformation;
        mappingInformation.parse(vmInformation);
        // Any non-zero count ends the conversion, so one failed copy is enough and no document is
        // written. That is also why "true" can be set beforehand: it reaches the document only
        // after a migration that returned 0.
        if (migrateDisks(targetPlatform, sourceType, &mountMap, &mappingInformation) != 0)
            return kMigrationFailed;
    } else {
        LOG_INFO("%s: Skipping Data Disk Migration", kConvert);
    }

    addTextChild(configuration, "target_cloud", targetPlatform);
    addTextChild(configuration, "protection_type", sourceType);
    addTextChild(configuration, "appliance_ip", applianceIp);
    addTextChild(configuration, "repos_base_url", reposBaseUrl);
    addTextChild(configuration, "opaque_options", opaqueOptions);
    addTextChild(configuration, "migratevm", migrated);

    // From the mount map as received: the boot volume is never one the migration moved.
    const std::optional<unsigned> bootDisk = findBootDiskIndex(mountMapText);
    // Tests whether a number was found, not its value, so disk 0 is a valid boot disk. By this
    // point a requested migration has already run.
    if (!bootDisk) {
        LOG_WARN("conver2Vm_Impl : Failed to find the boot disk");
        return kNoBootDisk;
    }
    addTextChild(configuration, "source_system_disk_index", std::to_string(*bootDisk));
    auto* services = new XmlCommand("services_to_postpone");
    // Children are added at the front, as the volume mappings show, so walking the array backwards
    // leaves the services in the document in the array's order, MSExchangeIS first.
    for (auto it = std::rbegin(kServicesToPostpone); it != std::rend(kServicesToPostpone); ++it) {
        auto* service = new XmlCommand("service");
        service->setAttribute("service_name", *it);
        services->addChild(service);
    }
    configuration.addChild(services);
    // Uses the tree that migrateDisks received through a non-const pointer, so changes the
    // migration makes to it appear in the mappings.
    configuration.addChild(makeVolumeMappings(mountMap));

    // Taken from the unmasked tree, since this text is what the script reads; the log line below
    // gets its own masked serialization.
    const std::string document = configuration.serialize();
    LOG_INFO("Xml %s", maskedDocument(configuration));

    const std::string folder = InstallationPaths::instance()->tmpDataPath(jobName);
    const std::string configPath = folder + "\\conversion.xml";
    if (!platform::files().writeFileAtomically(configPath, document, kConfigurationMode)) {
        const SystemError error;
        LOG_WARN("%s: Failed to open file: %s, error %s", kConvert, configPath, error);
        return kCannotOpenConfiguration;
    }

    // Only the path goes on the command line. The options stay in the file, and the launch log in
    // runSystemStateConversion does not show them.
    std::vector<std::string> arguments = {"--config_file", configPath};
    // "Physical" or "PHYSICAL" match too. source.json is only named here, in the same job folder
    // as the document; this method does not write it.
    if (strcasecmp(sourceType.c_str(), "physical") == 0) {
        arguments.push_back("--source");
        arguments.push_back(folder + "\\source.json");
    }
    std::string message;
    const int result = runSystemStateConversion(InstallationPaths::instance()->installDir + "\\Scripts\\run_model.bat",
                                                arguments, message, scriptTimeLimitSeconds_);
    LOG_INFO("ExecuteCommand returned %d", result);
    // Translates the runner's small codes into the class's codes: a script that exits with 3 comes
    // back as -2 and leaves here as kScriptFailed, 5591.
    switch (result) {
    case 0: return 0;
    case -4: return kScriptTimedOut;
    case -1: return kScriptNotStarted;
    default: return kScriptFailed;
    }
}

int VmConversion::cleanUp()
{
    LOG_INFO("StorageMgmtService::convert2VmCleanup_Impl");
    DefaultChildProcessIOReceiver output;
    // rmdir is built into cmd, so it needs the shell. /S removes the whole tree and /Q suppresses
    // the confirmation, which nobody would be there to answer.
    ChildProcessRunner runner(std::vector<std::string>{"cmd", "/c", "rmdir", "/Q", "/S", "C:\\RMsetup"}, nullptr,
                              &output);
    const int status = runner.run(kCleanupTimeLimitSeconds);
    // A timeout or a process that did not start counts as a failure as well, whatever exitCode
    // holds. The Oracle step below runs in either case.
    if (status != ChildProcessRunner::kExited || runner.exitCode != 0)
        LOG_WARN("Failed to remove c:\\rmsetup - error %d\n", runner.exitCode);
    else
        LOG_INFO("Removed C:\\rmsetup");
    if (int result = OracleReconfiguration(session_).handleOracle())
        LOG_INFO("Failed to handle oracle, err - %d", result);
    return 0;
}

std::optional<unsigned> VmConversion::findBootDiskIndex(const std::string& mountMapText)
{
    XmlCommand mountMap;
    mountMap.parse(mountMapText);
    OsdepVdsManager* manager = getVdsManager();
    // Without a disk manager the loop does not start and the result is none, which convert2Vm
    // reports as kNoBootDisk.
    for (XmlCommand* app = mountMap.firstChild; app && manager; app = app->nextSibling) {
        if (app->name != "app")
            continue;
        for (XmlCommand* vol = app->firstChild; vol; vol = vol->nextSibling) {
            if (vol->name != "vol" || !vol->getBoolAttribute("isBootVolume"))
                continue;
            const std::string volume = vol->getAttribute("mountedvolumeid");
            std::set<std::string> disks;
            if (manager->findDisksOfVolume(volume, disks) != 0) {
                LOG_INFO("findBootDiskIndex - failed to find disk for volume %s", volume);
                // A failed lookup drops only this vol; a later boot vol can still supply the disk.
                continue;
            }
            // The set is sorted as text, so for a volume on drives 2 and 10 the name ending in 10
            // comes first and 10 is returned. Names that are not physical drives are passed over.
            for (const std::string& disk : disks) {
                if (std::optional<unsigned> number = physicalDriveNumber(disk))
                    return number;
            }
        }
    }
    return std::nullopt;
}

int VmConversion::runSystemStateConversion(const std::string& script, const std::vector<std::string>& arguments,
                                           std::string& message, int timeLimitSeconds)
{
    // The script is element 0, so the arguments are logged from index 1 on.
    std::vector<std::string> command = {script};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::string launched = "Launched script with arguments ";
    for (size_t i = 0; i < command.size(); ++i)
        launched += "[" + std::to_string(i) + "]=" + quotedForLog(command[i]) + " ";
    LOG_INFO("%s", launched);

    DefaultChildProcessIOReceiver output;
    ChildProcessRunner runner(command, nullptr, &output);
    const int status = runner.run(timeLimitSeconds);
    // Set before the status is examined, so the caller gets the output collected on failure and
    // timeout too.
    message = runner.output;
    // Both conditions are needed: a script that ran to its end with a non-zero exit code falls
    // through to -2 at the bottom.
    if (status == ChildProcessRunner::kExited && runner.exitCode == 0) {
        LOG_INFO("SystemState conversion Command success script message is %s status %d\n", message, status);
        return 0;
    }
    if (status == ChildProcessRunner::kTimedOut) {
        LOG_ERROR("SystemState conversion Command Timed out status %d\n", status);
        return -4;
    }
    if (status == ChildProcessRunner::kFailedToFork) {
        LOG_ERROR("SystemState conversion Command failed while creating process %d\n", status);
        return -1;
    }
    LOG_ERROR("SystemState conversion Command failed with script message with %s status %d\n", message, status);
    return -2;
}

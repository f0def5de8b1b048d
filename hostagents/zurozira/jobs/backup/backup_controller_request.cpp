// The backup controller's reading of the backup-start request.
#include "hostagents/zurozira/jobs/backup/backup_controller.h"

#include "hostagents/zurozira/common/connector_script_executor.h"
#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/common/plain_name.h"
#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/backup/config_file_receiver.h"
#include "hostagents/zurozira/oracle/asm_instance.h"
#include "hostagents/zurozira/session/job_folder.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/session_context.h"
#include "rux/common/utils/number_parse.h"

#include <cstdint>
#include <optional>

namespace {

// processInput returns these codes for a refused request and 0 for an accepted one; the file
// receiver and checkAppScript add codes of their own, passed on unchanged. kErrorUnparsable stands
// for an empty request text and also for a snapshot reserve that an item needs but that is out of
// range.
constexpr int kErrorUnparsable = 5001;
constexpr int kErrorNoJobName = 5006;
constexpr int kErrorNoLevel = 5007;
constexpr int kErrorLevel = 5008;
constexpr int kErrorBackupType = 5009;
constexpr int kErrorNoApplications = 5010;
constexpr int kErrorUserAuthentication = 861;

// Application types whose databases are protected by scripts of their own.
bool isScriptedDatabaseType(const std::string& type)
{
    // The comparison is exact, case included: "DB2" is found, "db2" is not.
    for (const char* scripted : {"SAPHANA", "SYBASEInstance", "DB2Instance", "MYSQLInstance", "SYBASE", "DB2", "MYSQL"})
        if (type == scripted)
            return true;
    return false;
}

// Only these two lower-case words count as set; "Yes", "1" and an empty text all mean false.
bool isTrueOrYes(const std::string& value) { return value == "true" || value == "yes"; }

// A decimal integer of a policy option; none when the text holds no number that fits 32 bits.
std::optional<int32_t> decimalInt(const std::string& text)
{
    const std::optional<long> value = parseLong(text);
    // The range is tested before the cast. Where long has 64 bits, 3000000000 parses well but
    // would come out of the cast as -1294967296.
    if (!value || *value < INT32_MIN || *value > INT32_MAX)
        return std::nullopt;
    return static_cast<int32_t>(*value);
}

// The filter of an "application" element: the mode is the name of its last "exclude" or "include" child, the names
// those of the "application" elements inside all of them.
void readFilter(XmlCommand& element, std::string& mode, std::vector<std::string>& names)
{
    for (XmlCommand* child = element.firstChild; child; child = child->nextSibling) {
        if (child->name != "exclude" && child->name != "include")
            continue;
        // Each matching child overwrites the mode while the names pile up: an "exclude" naming A
        // followed by an "include" naming B gives the mode "include" with the names A and B. With
        // neither child, both outputs stay as the caller passed them.
        mode = child->name;
        for (XmlCommand* application = child->firstChild; application; application = application->nextSibling)
            if (application->name == "application")
                names.push_back(application->getAttribute("name"));
    }
}

// The volume records of an item from its "volume" children: the attributes named go to s0, s1, ... in order; an
// empty name leaves its field empty.
void readVolumeRecords(XmlCommand& element, BackupItem& item, const std::vector<const char*>& attributes)
{
    for (XmlCommand* child = element.firstChild; child; child = child->nextSibling) {
        if (child->name != "volume")
            continue;
        auto volume = std::make_shared<BackupItem::VolumeInfo>();
        // The position in the attribute list picks the field, so a null entry holds a place:
        // {"name", "storagedomain", nullptr, "vmdisk"} fills s0, s1 and s3 and leaves s2 empty.
        std::string* fields[] = {&volume->s0, &volume->s1, &volume->s2, &volume->s3, &volume->s4,
                                 &volume->s5, &volume->s6, &volume->s7, &volume->s8};
        // The 9 is the length of the table above and must change with it; list entries beyond it
        // are ignored.
        for (size_t i = 0; i < attributes.size() && i < 9; ++i)
            if (attributes[i] != nullptr)
                *fields[i] = child->getAttribute(attributes[i]);
        item.getVolumes().push_back(volume);
    }
}

} // namespace

// Returns 0 when the job may start, otherwise the code of the first check that failed. The
// receiver is made anew for each request and kept in a member, so it lives on after readRequest
// returns.
int BackupController::processInput(const std::string& request)
{
    configFileReceiver_ = std::make_unique<ConfigFileReceiver>(getSession().getMessenger(), getSession().getJobName());
    const int code = readRequest(request, *configFileReceiver_);
    // The job does not start: what it received would only be left lying in tmpdata.
    if (code != 0)
        removeJobFiles();
    return code;
}

// Fills the controller's members while it reads, so a refused request leaves some of them already
// set. The order matters: policy options come before the applications, whose items take the
// reserve and the dump flag from members, and the script check comes after them, because an "LVM
// Volume" application can replace the script name and make the script mandatory.
int BackupController::readRequest(const std::string& text, ConfigFileReceiver& receiver)
{
    if (text.empty())
        return kErrorUnparsable;
    XmlCommand request;
    request.parse(text);
    ConnectorScriptExecutor& executor = scriptExecutor();
    // Loaded ahead of everything else because the executor's enabled flag decides whether the
    // request's own script settings are read at all.
    executor.loadSuperScripts(request.firstChild);
    const bool superScripts = executor.enabled;

    // The job name names the job's folder in tmpdata and its mount points: it must be one plain name.
    const char* jobName = request.findAttribute("jobname");
    if (jobName == nullptr || !isPlainName(jobName)) {
        if (jobName != nullptr)
            LOG_WARN("BackupController::processInput: the job name %s is not a plain name", std::string(jobName));
        return kErrorNoJobName;
    }
    // Before anything is written there: the folder is marked as this job's, to go when the job ends.
    jobFolder_ = std::make_unique<JobFolder>(getSession().getJobName());
    const char* level = request.findAttribute("level");
    if (level == nullptr)
        return kErrorNoLevel;
    if (std::string(level) != "volume")
        return kErrorLevel;
    // The type may be missing, in which case it becomes "copy" near the end; a type that is given
    // must be exactly "full" or "copy".
    const char* backupType = request.findAttribute("backuptype");
    if (backupType != nullptr && std::string(backupType) != "full" && std::string(backupType) != "copy")
        return kErrorBackupType;

    logModelV2_ = request.getBoolAttribute("logModelV2");
    LOG_INFO("logModelV2_ = %s", logModelV2_ ? "true" : "false");
    prevDbBeginPit_ = request.getUInt64Attribute("prevdbBeginPit");
    prevDbEndPit_ = request.getUInt64Attribute("prevdbEndPit");
    prevLogBeginPit_ = request.getUInt64Attribute("prevlogBeginPit");
    prevLogEndPit_ = request.getUInt64Attribute("prevlogEndPit");
    LOG_INFO("prevDBBeginPit_ = %Q prevDBEndPit_ = %Q prevLogBeginPit_ = %Q prevLogEndPit_ = %Q", prevDbBeginPit_,
             prevDbEndPit_, prevLogBeginPit_, prevLogEndPit_);
    failLogBackupForUnsupportedDb_ = request.getBoolAttribute("faillogbackupforunsupporteddb");
    // The pointer is kept to tell a missing attribute from an empty one. An empty id still
    // replaces appId_ and reaches the session; a missing one leaves both as they were.
    const char* appId = request.findAttribute("appid");
    if (appId != nullptr)
        appId_ = appId;

    std::string value;
    // The grid user and password go to the shared ASMInstance and not into this controller.
    if (request.lookupAttribute("asmoptions", value)) {
        std::string user;
        std::string password;
        getOptionValue(value, "asmuser", user);
        getDecryptedOptionValue(value, "asmpassword", password);
        ASMInstance::instance()->setGridInfo(user, password);
    }
    if (request.lookupAttribute("hostappcredentials", value)) {
        getOptionValue(value, "appuser", appUser_);
        getDecryptedOptionValue(value, "apppassword", appPassword_);
        getDecryptedOptionValue(value, "appothercredential", appOtherCredential_);
    }
    policyOptions_ = request.getAttribute("policyoptions");

    // Only a number other than 0 turns this on: "1" does, while "0", a missing option and a word
    // such as "true" do not.
    const std::optional<int32_t> forceOob = decimalInt(getPolicyOption("forceoobbackup"));
    forceOobBackup_ = forceOob && *forceOob != 0;
    const std::string auSize = getPolicyOption("ausize");
    LOG_INFO("AU_SIZE: ausize=%s", auSize);
    if (!auSize.empty()) {
        if (const std::optional<int32_t> size = decimalInt(auSize))
            ASMInstance::instance()->setAllocationUnitSize(*size);
        else
            LOG_INFO("AU_SIZE: ausize=%s could not be converted to a number, the default size will be used", auSize);
    }
    // Unlike the two options below, this one accepts "true" alone and not "yes".
    useGpfs_ = getPolicyOption("usegpfs") == "true";
    useLvmCbt_ = isTrueOrYes(getPolicyOption("uselvmcbt"));
    forceFullDbDump_ = isTrueOrYes(getPolicyOption("forcefulldbdump"));
    fixedFlag_ = true;

    // A reserve that does not fit its 16-bit field fails the job only when an item takes it.
    bool snapReserveValid = true;
    // With super-scripts enabled this whole block is passed over: script name, user, time limits
    // and reserve keep the values they had, and snapReserveValid stays true, so no item is refused
    // for its reserve.
    if (!superScripts) {
        // A script name of "nightly" becomes "appid.nightly.bat".
        if (request.lookupAttribute("scriptname", value))
            appScriptName_ = "appid." + value + ".bat";
        request.lookupAttribute("authusername", scriptUser_);
        request.lookupAttribute("authpassword", scriptPassword_);
        // Pairs each policy option with the member it sets, so that one loop treats all the limits
        // alike; a further limit needs only another row.
        const struct {
            const char* key;
            int32_t* field;
        } timeouts[] = {{"scriptinittimeout", &scriptInitTimeout_},
                        {"scriptfinishtimeout", &scriptFinishTimeout_},
                        {"scriptfreezetimeout", &scriptFreezeTimeout_},
                        {"scriptunfreezetimeout", &scriptUnfreezeTimeout_}};
        for (const auto& timeout : timeouts) {
            const std::string seconds = getPolicyOption(timeout.key);
            // A missing or empty option leaves the member's present limit in force without a
            // warning.
            if (seconds.empty())
                continue;
            // A limit that is not a number keeps the default rather than becoming none at all.
            if (const std::optional<int32_t> number = decimalInt(seconds))
                *timeout.field = *number;
            else
                LOG_WARN("BackupController::processInput: %s=%s is not a number, keeping %d seconds", timeout.key,
                         seconds, *timeout.field);
        }
        const std::string reserve = getPolicyOption("vgsnapreservespace");
        if (!reserve.empty()) {
            const std::optional<long> percent = parseLong(reserve);
            // The parse result is tested first, so text that is not a number never gets
            // dereferenced. 0 and 65535 pass; -1 and 65536 do not, and the member then keeps its
            // earlier value. This range lets readApplication cast the percentage to 16 bits
            // without loss.
            snapReserveValid = percent && *percent >= 0 && *percent <= UINT16_MAX;
            if (snapReserveValid)
                vgSnapReserveSpace_ = static_cast<uint32_t>(*percent);
        }
    }

    std::string applicationNames;
    std::vector<ConfigFileEntry> configFiles;
    // Elements are handled in the order they stand in the request, and those with other names are
    // skipped. Config files are only listed here and received after the loop, so a request refused
    // over a later element has not received any.
    for (XmlCommand* child = request.firstChild; child; child = child->nextSibling) {
        if (child->name == "application") {
            if (const int code = readApplication(*child, applicationNames, snapReserveValid))
                return code;
        } else if (child->name == "metadataconfigfiles") {
            for (XmlCommand* file = child->firstChild; file; file = file->nextSibling) {
                if (file->name != "configfile")
                    continue;
                // One incomplete entry refuses the whole request, with the same code as a failed
                // receipt. Checksum and sequence number are optional and default to 0.
                if (file->findAttribute("filename") == nullptr || file->findAttribute("size") == nullptr) {
                    LOG_WARN("BackupController::processInput: a configfile without filename or size");
                    return ConfigFileReceiver::kErrorReceive;
                }
                ConfigFileEntry entry;
                entry.fileName = file->getAttribute("filename");
                entry.size = file->getLongAttribute("size");
                entry.checksum = file->getUIntAttribute("checksum", 0);
                entry.sequenceNumber = file->getUIntAttribute("fileseqnum", 0);
                configFiles.push_back(entry);
            }
        } else if (child->name == "virtualDisks") {
            for (XmlCommand* disk = child->firstChild; disk; disk = disk->nextSibling) {
                if (disk->name != "virtualDisk")
                    continue;
                LunDescriptor lun;
                lun.lunId = disk->getAttribute("staginglun");
                lun.lunLocalId = disk->getAttribute("localId");
                lun.pciSlotNumber = static_cast<int32_t>(disk->getUIntAttribute("pciSlotNumber", 0));
                lun.lunIdType = disk->getAttribute("lunidtype") == "hctl" ? 3 : 0;
                LOG_INFO("Found virtual disk %s with local id %s", lun.lunId, lun.lunLocalId);
                virtualDisks_.push_back(lun);
            }
        } else if (child->name == "prevLogComponents") {
            for (XmlCommand* component = child->firstChild; component; component = component->nextSibling) {
                if (component->name != "component")
                    continue;
                // The sizes are not added up: with several components, those of the last one
                // remain.
                prevLogDiskSize_ = component->getUInt64Attribute("disksize");
                prevLogFreeSpace_ = component->getUInt64Attribute("freespace");
            }
        }
    }

    // A request without config files never calls the receiver. Files received here do not outlast
    // a refusal further down, since processInput then removes the job's files.
    if (!configFiles.empty())
        if (const int code = receiver.receive(configFiles, configFiles_))
            return code;
    // readApplication passes over an application without a name or type and still returns 0, so a
    // request holding only such elements ends here.
    if (backupItems_.empty())
        return kErrorNoApplications;

    jobName_ = jobName;
    backupType_ = backupType != nullptr ? backupType : "copy";
    mapped_ = request.getAttribute("mapped") == "yes";
    noUnmap_ = request.getAttribute("nounmap") == "yes";
    // The "nounmount" attribute counts only together with "nounmap"; without that, noUnmount_
    // keeps its value.
    if (noUnmap_)
        noUnmount_ = request.getAttribute("nounmount") == "yes";
    // Only a full backup gives the truncating word; "copy", and so also a missing type, gives
    // "app_nologtruncate".
    if (superScripts)
        executor.setEnvironment("TAL_BACKUPTYPE", backupType_ == "full" ? "app_logtruncate" : "app_nologtruncate");

    int scriptCode = 0;
    // The result and the code must be read together. False means the job goes on without a script,
    // even if the code was set on the way; true with a code refuses the request; true with 0 means
    // the script is there to run. Only in that last case is the script user checked, and an empty
    // user name passes.
    appScriptConfigured_ = checkAppScript(scriptCode);
    if (appScriptConfigured_) {
        if (scriptCode != 0)
            return scriptCode;
        if (!authenticateScriptUser())
            return kErrorUserAuthentication;
    }
    // The session learns the application names and id only once every check has passed.
    getSession().setApplicationName(applicationNames);
    if (appId != nullptr)
        getSession().setApplicationId(appId_);
    return 0;
}

// Adds one item to backupItems_ and its name to applicationNames. The type picks one of three
// readings: virtual machine disks, logical volumes, or everything else with paths, filters and
// nested applications. A code other than 0 means the item was refused and not added.
int BackupController::readApplication(XmlCommand& element, std::string& applicationNames, bool snapReserveValid)
{
    if (element.findAttribute("name") == nullptr || element.findAttribute("type") == nullptr)
        return 0;
    const std::string name = element.getAttribute("name");
    const std::string type = element.getAttribute("type");
    std::string filterMode;
    std::vector<std::string> filterNames;
    readFilter(element, filterMode, filterNames);
    // Kept in a member because getAppOptionList reads it from there; each application replaces the
    // options of the one before.
    appOptions_ = element.getAttribute("options");
    applicationNames += name;
    if (isScriptedDatabaseType(type))
        hasScriptedDatabaseApp_ = true;

    BackupItem item;
    item.setName(name);
    item.setType(type);
    const bool customApp = type != "KVMBackup" && type != "LVM Volume" && element.getAttribute("customapp") == "true";
    // Only items that take the reserve are refused for a bad one: with a reserve of 70000, an "LVM
    // Volume" fails the request while a "KVMBackup" goes through.
    if ((type == "LVM Volume" || customApp) && !snapReserveValid) {
        LOG_WARN("BackupController::processInput: vgsnapreservespace=%s of %s is not a percentage from 0 to 65535",
                 getPolicyOption("vgsnapreservespace"), name);
        return kErrorUnparsable;
    }

    if (type == "KVMBackup") {
        item.setOptions(appOptions_);
        item.setId(element.getAttribute("id"));
        readVolumeRecords(element, item,
                          {"name", "storagedomain", nullptr, "vmdisk", nullptr, "provisionedsize", "actualsize"});
        // s2 was left empty by the null entry above and is now built from the other two: storage
        // domain "sd1" and name "disk1" give "sd1/disk1".
        for (const std::shared_ptr<BackupItem::VolumeInfo>& volume : item.getVolumes())
            volume->s2 = volume->s1 + "/" + volume->s0;
    } else if (type == "LVM Volume") {
        item.setOptions(appOptions_);
        item.setId(element.getAttribute("id"));
        item.setSnapReserve(static_cast<uint16_t>(vgSnapReserveSpace_));
        // Only the first name of the comma-separated list is used: "a.sh,b.sh" gives "a.sh".
        // Without the option the name is cleared, even one that the request's "scriptname" had
        // set.
        const std::vector<std::string> scripts = getAppOptionList("genericlvmscriptname");
        appScriptName_ = scripts.empty() ? std::string() : scripts.front();
        LOG_INFO("LVM Volume application script name: %s", appScriptName_);
        // Makes checkAppScript refuse the request when the script is missing or cannot be
        // executed, where it would otherwise carry on without it.
        appScriptMandatory_ = true;
        readVolumeRecords(element, item, {"lvname", "vgname", "friendlyname"});
        for (const std::shared_ptr<BackupItem::VolumeInfo>& volume : item.getVolumes())
            LOG_INFO("%s: Found application volume name: %s", "BackupController::processInput", volume->s2);
    } else {
        std::string path;
        // An application "db" with the path "/data" goes into the session's name as "db#/data".
        if (element.lookupAttribute("path", path))
            applicationNames += "#" + path;
        item.setCustomAppText(element.getAttribute("customapp"));
        // Asked only after the custom-app text has been set on the item.
        if (item.isCustomApp()) {
            item.setSnapReserve(static_cast<uint16_t>(vgSnapReserveSpace_));
            item.setForceFullDbDump(forceFullDbDump_);
        }
        item.setOptions(appOptions_);
        item.setPath(path);
        item.setMountPoint(element.getAttribute("mountpoint"));
        item.setSubDir(element.getAttribute("subdir"));
        item.setUserName(element.getAttribute("username"));
        item.setPassword(element.getAttribute("password"));
        item.setFilterMode(filterMode);
        item.setFilterNames(filterNames);
        // In this branch a "volume" child becomes a NAS volume map, not a volume record. Nested
        // applications are read one level deep, with name, type and options only.
        for (XmlCommand* child = element.firstChild; child; child = child->nextSibling) {
            if (child->name == "volume") {
                NASVolumeMap map;
                map.readVolumeV2(child);
                LOG_INFO("Adding NAS Volume map for path %s\n", map.getJunctionPath());
                item.addNasVolume(map);
            } else if (child->name == "childApps") {
                for (XmlCommand* app = child->firstChild; app; app = app->nextSibling) {
                    if (app->name != "application")
                        continue;
                    BackupItem childItem;
                    childItem.setName(app->getAttribute("name"));
                    childItem.setType(app->getAttribute("type"));
                    childItem.setOptions(app->getAttribute("options"));
                    LOG_INFO("Adding child app %s\n", childItem.getName());
                    item.addChildItem(childItem);
                }
            }
        }
    }
    backupItems_.push_back(item);
    return 0;
}

// Splits a comma-separated option of the application read last; the list is empty when the option
// is absent.
std::vector<std::string> BackupController::getAppOptionList(const std::string& key) const
{
    std::vector<std::string> values;
    std::string value;
    if (getOptionValue(appOptions_, key, value))
        splitByChar(value, ',', values);
    return values;
}

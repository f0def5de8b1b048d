// The ASM switch of a mount job: instead of cloning, the database is moved onto the diskgroup built from the
// mapped image. The image's read-only datafile catalogs go where the switch script looks for them first, and after a
// switch the database's cluster resource no longer waits for the diskgroups it used before.
#include "hostagents/zurozira/oracle/oracle_restore_service.h"

#include "hostagents/platform/files.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/file_copy.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/oracle/asm_instance.h"
#include "hostagents/zurozira/oracle/oracle_asm_switch_service.h"
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr const char* kSwitchStep = "OracleRestoreService::mountMappedApplications_Impl";
constexpr const char* kSwitchJobFolders = "/tal/tmpdata/";
constexpr const char* kSwitchTouchFolder = "/tal/touch/";
constexpr const char* kCatalogMarker = "_datafiles_readonly_catalog.conf_L";
constexpr int kSwitchFailed = 5712;

// A job name names one folder below the job folders, never another place.
bool isOwnJobFolderName(const std::string& job)
{
    return !job.empty() && job != "." && job != ".." && job.find_first_of("/\\") == std::string::npos;
}

// Copies the job's read-only datafile catalogs into the diskgroup's folder, where the switch script reads them.
void copyReadonlyCatalogs(const std::string& diskgroup)
{
    const std::string job = OracleUtil::getJobName();
    if (!isOwnJobFolderName(job)) {
        LOG_WARN("%s no job folder for the job name '%s'; no readonly datafile catalog copied\n", kSwitchStep, job);
        return;
    }
    // The diskgroup names a folder below the touch folder: only an ASM name stays inside it.
    if (!ASMInstance::isAsmName(diskgroup)) {
        LOG_WARN("%s diskgroup '%s' is no ASM name; no readonly datafile catalog copied\n", kSwitchStep, diskgroup);
        return;
    }
    const std::string jobFolder = kSwitchJobFolders + job;
    std::vector<platform::FolderEntry> entries;
    if (!platform::files().listFolder(jobFolder, entries)) {
        SystemError failure;
        LOG_WARN("%s unable to list the job folder %s (%s); no readonly datafile catalog copied\n", kSwitchStep,
                 jobFolder, failure);
        return;
    }
    std::sort(entries.begin(), entries.end(),
              [](const platform::FolderEntry& a, const platform::FolderEntry& b) { return a.name < b.name; });
    for (const platform::FolderEntry& entry : entries) {
        // A link could name any file of the host; only the job's own regular files are its catalogs.
        if (!entry.isRegular || entry.isLink || entry.name.find(kCatalogMarker) == std::string::npos)
            continue;
        // The name goes into a Windows path: a "\" or ".." in it would lead the copy out of the diskgroup's folder.
        if (entry.name.find('\\') != std::string::npos || entry.name.find("..") != std::string::npos) {
            LOG_WARN("%s readonly datafile catalog %s skipped: not a plain file name\n", kSwitchStep, entry.name);
            continue;
        }
        const std::string source = jobFolder + "/" + entry.name;
        const std::string target =
            kSwitchTouchFolder + upperCased(diskgroup) + "\\" + entry.name.substr(0, entry.name.size() - 2);
        LOG_INFO("RestoreService.Oracle: mountMappedApplications_Impl.ASM.Switch copy from %s to %s\n", source, target);
        if (!copyFile(platform::fromUtf8(source), platform::fromUtf8(target), kCopyFileOverwrite)) {
            SystemError failure;
            LOG_WARN("%s error while copying readonly datafile catalog %s\n", kSwitchStep, failure);
        }
    }
}

// Takes the database's cluster resource off the diskgroups it used before the switch.
void dropOriginalDiskgroupDependencies(const std::string& database, const std::string& target)
{
    ASMInstance* asmInstance = ASMInstance::instance();
    std::set<std::string> dependencies;
    if (asmInstance->getDiskgroupDependencies(database, dependencies) != 0) {
        LOG_WARN("%s: Failed to obtain original diskgroup details for %s after restore. Dependencies will not be "
                 "modified\n",
                 kSwitchStep, database);
        return;
    }
    // Without a target every dependency would count as another diskgroup's and be taken away.
    if (target.empty()) {
        LOG_WARN("%s: no diskgroup was switched to; the dependencies of %s are left as they are\n", kSwitchStep,
                 database);
        return;
    }
    for (const std::string& diskgroup : dependencies) {
        if (equalsNoCase(diskgroup, target))
            continue;
        LOG_INFO("%s: Removing dependency with original diskgroup %s after switched to diskgroup %s\n", kSwitchStep,
                 diskgroup, target);
        asmInstance->removeCRSStartDependency(diskgroup, "ora." + database + ".db");
    }
}

} // namespace

int OracleRestoreService::switchAsmDiskgroupOnMount()
{
    if (processImageConsistencyTime() != 0)
        LOG_WARN("%s, failed to get Image logOffset value\n", kSwitchStep);
    LOG_INFO("%s, imageBegineTime=%s, imageLogOffset=%d\n", kSwitchStep, "", 0);
    initializeASMService("switch");
    LOG_INFO("RestoreService.Oracle:Switch starting ASM switch\n");
    if (!switchService_) {
        setLogReplayed(true);
        return kSwitchFailed;
    }
    copyReadonlyCatalogs(switchService_->getDiskgroup());
    // The switch script then gets no offset of its own.
    switchService_->setImageLogOffset(0);
    const int switched = switchService_->asmSwitch();
    setLogReplayed(true);
    if (switched != 0)
        return kSwitchFailed;
    dropOriginalDiskgroupDependencies(switchService_->getDatabaseName(), switchService_->getDiskgroup());
    return 0;
}

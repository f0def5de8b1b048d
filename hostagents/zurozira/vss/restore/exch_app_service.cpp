/*
 * Takes Exchange databases offline and deletes their files ahead of an in-place restore, then
 * brings them back online. The host's operating system release selects one of two routes, a
 * PowerShell cmdlet per database or a script run per storage group; both check the names first and
 * end in runCommand, whose non-zero result stops the sequence. Deletion follows only after an
 * application's dismounts succeeded, and cleanDirectory judges the path's text before it touches
 * the disk. The version text is the one piece of state shared between calls, and a mutex guards
 * it.
 */
#include "hostagents/zurozira/vss/restore/exch_app_service.h"

#include "hostagents/platform/computer_name.h"
#include "hostagents/platform/directory_tree.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/system_folders.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/common/child_process_runner.h"
#include "hostagents/zurozira/common/registry_explorer.h"
#include "hostagents/zurozira/common/windows_version.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/backup/records/backup_item.h"
#include "hostagents/zurozira/model/fileset_desc.h"
#include "hostagents/zurozira/model/host.h"
#include "hostagents/zurozira/model/logical_component.h"
#include "hostagents/zurozira/model/physical_component.h"
#include "rux/common/utils/string_utils.h"

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <mutex>

namespace {

// Read for two purposes: the folder of the service's image locates the management shell's console
// file, and the image itself supplies the version.
constexpr const wchar_t* kInformationStoreKey = L"SYSTEM\\CurrentControlSet\\services\\MSExchangeIS";
constexpr const wchar_t* kImagePath = L"ImagePath";

// The dot that ends each prefix matters: "15.1." matches "15.1.225" but not "15.10.3".
struct VersionRow {
    const char* prefix;
    const char* product;
};

// Searched from the first row: "8.0." comes before the service packs' "8.01." and friends, which it does not
// match, and "14.2." has no leading zero while its neighbours have one, as Exchange's builds were numbered.
constexpr VersionRow kVersionTable[] = {
    {"8.0.", "Exchange Server 2007"},       {"8.01.", "Exchange Server 2007 SP1"},
    {"8.02.", "Exchange Server 2007 SP2"},  {"8.03.", "Exchange Server 2007 SP3"},
    {"14.00.", "Exchange Server 2010"},     {"14.01.", "Exchange Server 2010 SP1"},
    {"14.2.", "Exchange Server 2010 SP2"},  {"14.03.", "Exchange Server 2010 SP3"},
    {"14.3.", "Exchange Server 2010 SP3"},  {"15.0.", "Exchange Server 2013"},
    {"15.1.", "Exchange Server 2016"},
};

// Filled by the first getApplicationDetails and kept for the process's life; used from the service threads.
std::mutex versionLock;
// Empty means not read yet. Access it only while holding versionLock.
std::string versionText;

// Ignores case, unlike supportsWriter, and answers false for a null application.
bool isExchange(const std::shared_ptr<Application>& application)
{
    return application && (equalsNoCase(application->getType(), VssWriterNames::kExchangeWriter) ||
                           equalsNoCase(application->getType(), VssWriterNames::kExchangeReplicaWriter));
}

// Windows Server 2003's Exchange works with storage groups, later ones with databases.
bool isStorageGroupHost(Host& host)
{
    // The release is compared as a whole after initialize has run; any other text, an empty one
    // included, selects the database route.
    host.initialize();
    const std::string release = host.getOsRelease();
    return release == "Microsoft Windows Server 2003" || release == "Microsoft Windows Server 2003 R2";
}

// A quote ends the literal a name stands in, and a control character a line of the script: either would let the
// name change the command.
bool isSafeName(const std::string& name)
{
    // The bytes are read as unsigned: in a signed char the bytes of a UTF-8 name from 0x80 up
    // would be negative, fall below 0x20 and get ordinary accented names refused.
    for (unsigned char c : name) {
        if (c == '\'' || c == '"' || c < 0x20 || c == 0x7f)
            return false;
    }
    return !name.empty();
}

std::string withoutQuotes(std::string text)
{
    // Drops all quotes at both ends, not just one pair. For "ab" in quotes, first is 1 and last is
    // 2, so two characters are kept; a text of nothing but quotes becomes empty.
    const size_t first = text.find_first_not_of('"');
    if (first == std::string::npos)
        return std::string();
    const size_t last = text.find_last_not_of('"');
    return text.substr(first, last - first + 1);
}

// Gives the programs a full path, so which powershell.exe or cscript.exe runs does not depend on a
// PATH search.
std::string systemFolder() { return platform::toUtf8(platform::getWindowsDirectoryW() + L"\\System32"); }

// Runs the argument vector to its end, bounded in time; 0 when it exited with 0, else its exit code or the Win32
// code of why it did not run to its end.
int runCommand(const std::vector<std::string>& argv)
{
    LOG_INFO("wsCmdLin: %s", ChildProcess::commandLine(argv));
    ChildProcessRunner runner(argv, nullptr, nullptr);
    const int status = runner.run(ExchAppService::kCommandTimeLimitSeconds);
    // Only a process that ended by itself has a meaningful exit code; the other outcomes are
    // translated below.
    if (status == ChildProcessRunner::kExited)
        return runner.exitCode;
    LOG_ERROR("%s did not run to its end: %s", argv.front(), ChildProcessRunner::statusText(status));
    // Every outcome other than a timeout is returned as ERROR_FILE_NOT_FOUND, whatever its cause;
    // the log line above holds the actual status. An exit code can have the same value as either
    // constant.
    return status == ChildProcessRunner::kTimedOut ? static_cast<int>(platform::ERROR_TIMEOUT)
                                                   : static_cast<int>(platform::ERROR_FILE_NOT_FOUND);
}

// Runs "<verb> -identity '<database>' -Confirm:$false" in the Exchange management shell.
int runDatabaseCommand(const char* verb, const std::string& database)
{
    // Checked before the registry is read or a process started, because the name is placed between
    // single quotes in the command text.
    if (!isSafeName(database)) {
        LOG_ERROR("Refusing database name %s: it holds a quote or a control character", database);
        return ExchAppService::kUnsafeName;
    }
    std::wstring stored;
    // An empty value counts as a failure too, since the console file's folder is derived from it.
    if (!RegistryExplorer().readRegistryString(kInformationStoreKey, kImagePath, stored) || stored.empty()) {
        LOG_ERROR("Cannot read the Exchange Information Store's ImagePath");
        return static_cast<int>(platform::ERROR_FILE_NOT_FOUND);
    }
    const std::string imagePath = withoutQuotes(platform::toUtf8(stored));
    // "C:\Ex\bin\store.exe" gives the folder "C:\Ex\bin" and so the console file
    // "C:\Ex\bin\Exshell.psc1". Without a separator the whole text is taken as the folder.
    const size_t separator = imagePath.find_last_of("/\\");
    const std::string folder = separator == std::string::npos ? imagePath : imagePath.substr(0, separator);
    // The cmdlet would otherwise ask for confirmation, and an unattended run has nobody to answer.
    return runCommand({systemFolder() + "\\WindowsPowerShell\\v1.0\\powershell.exe", "-psconsolefile",
                       folder + "\\Exshell.psc1", "-Command",
                       std::string(verb) + " -identity '" + database + "' -Confirm:$false"});
}

// Passes the operation and the three names to the script as separate arguments, in the order
// operation, server, application, storage group. The operation itself is not checked: the callers
// pass the literals "mount" and "dismount".
int runStoreDbScript(const std::string& operation, const std::string& server, const std::string& application,
                     const std::string& storageGroup)
{
    for (const std::string* name : {&server, &application, &storageGroup}) {
        if (!isSafeName(*name)) {
            LOG_ERROR("Refusing name %s: it holds a quote or a control character", *name);
            return ExchAppService::kUnsafeName;
        }
    }
    std::wstring installDirectory;
    if (!RegistryExplorer().readRegistryString(InstallationPaths::kRegistryKey, InstallationPaths::kRegistryValue,
                                               installDirectory) ||
        installDirectory.empty()) {
        LOG_ERROR("Cannot read the agent's install directory");
        return static_cast<int>(platform::ERROR_FILE_NOT_FOUND);
    }
    return runCommand({systemFolder() + "\\cscript.exe",
                       platform::toUtf8(installDirectory) + "\\tal_scripts\\StoreDB.VBS", operation, server,
                       application, storageGroup});
}

std::string dnsName(Host& host)
{
    std::string name;
    // The host record's name stands in when the DNS name cannot be read or is empty.
    return platform::computerNameDnsFullyQualified(name) && !name.empty() ? name : host.getHostName();
}

// Deletes the file sets of the application's physical components; 0 or the first failure's code.
int cleanFileSets(Application& application)
{
    // Null components and components without a file set are skipped. The first failure ends the
    // walk, and file sets handled before it stay deleted.
    for (const std::shared_ptr<LogicalComponent>& logical : application.getLogicalComponents()) {
        if (!logical)
            continue;
        for (const std::shared_ptr<PhysicalComponent>& physical : logical->getPhysicalComponents()) {
            std::shared_ptr<FilesetDesc> fileSet = physical ? physical->getFilesetDesc() : nullptr;
            if (!fileSet)
                continue;
            // "D:\DB" with the spec "*.edb" becomes "D:\DB\*.edb". An empty path becomes "\*.edb",
            // whose folder part is empty; cleanDirectory takes that for a root and refuses it.
            std::string path = fileSet->getFullPath();
            if (path.empty() || path.back() != '\\')
                path += '\\';
            path += fileSet->getSpec();
            if (int result = cleanDirectory(path)) {
                LOG_ERROR("Failed to clean directory %s, error %d\n", path, result);
                return result;
            }
        }
    }
    return 0;
}

// The folder part of a path is a drive's or share's own folder ("C:", "C:\", "\\server\share", "\\?\C:").
bool isRoot(const std::string& folder)
{
    // The prefix is cut from a copy because the UNC test below still needs the folder as it was
    // given.
    std::string rest = folder;
    if (boost::starts_with(rest, "\\\\?\\"))
        rest = rest.substr(4);
    if (rest.empty() || rest == "\\")
        return true;
    // Covers "C:" and "C:\", with or without the "\\?\" prefix removed above.
    if (rest.size() <= 3 && rest.size() >= 2 && rest[1] == ':')
        return true;
    // "\\server\share" is reduced to "server\share", which has no second backslash and is a root;
    // so is "server\share\", where the second one is the last character. "server\share\db" goes
    // deeper and is not. "\\?\UNC\server\share" is reduced to the same form.
    if (boost::starts_with(rest, "\\\\") || boost::starts_with(folder, "\\\\?\\UNC\\")) {
        const std::string unc = boost::starts_with(rest, "UNC\\") ? rest.substr(4) : rest.substr(2);
        const size_t server = unc.find('\\');
        return server == std::string::npos || unc.find('\\', server + 1) == std::string::npos ||
               unc.find('\\', server + 1) == unc.size() - 1;
    }
    return false;
}

}  // namespace

std::string getExchangeProductName(const std::string& version)
{
    // "14.2.247" passes over the rows before "14.2." and gives "Exchange Server 2010 SP2";
    // "15.2.1" matches no row and gives "Unknown".
    for (const VersionRow& row : kVersionTable) {
        if (boost::istarts_with(version, row.prefix))
            return row.product;
    }
    return "Unknown";
}

std::string exchangeVersionText(const std::string& imagePath)
{
    const std::string file = withoutQuotes(imagePath);
    if (file.empty())
        return "Unknown ()";
    const std::string version = getFileProductVersion(file);
    return getExchangeProductName(version) + " (" + version + ")";
}

std::vector<std::string> getStorageGroups(Application& application)
{
    std::vector<std::string> groups;
    for (const std::string& name : application.getChildNames()) {
        // The comparison is exact, including case.
        if (name != "Logs")
            groups.push_back(name);
    }
    return groups;
}

// The order is part of the contract: the path's text is judged first, then the folder's
// attributes, then the matches are listed, and only then is anything deleted. A refusal therefore
// leaves the disk as it was, while a failure during deletion does not restore what is already
// gone.
int cleanDirectory(const std::string& path)
{
    if (path.size() > ExchAppService::kLongestCleanedPath)
        return static_cast<int>(platform::ERROR_FILENAME_EXCED_RANGE);
    // The checks below split at backslashes only, but Windows accepts '/' as a separator as well,
    // so a path with one would be judged by the wrong elements.
    if (path.find('/') != std::string::npos)
        return static_cast<int>(platform::ERROR_INVALID_NAME);
    const size_t separator = path.rfind('\\');
    if (separator == std::string::npos)
        return static_cast<int>(platform::ERROR_INVALID_PARAMETER);
    const std::string folder = path.substr(0, separator);
    const std::string pattern = path.substr(separator + 1);
    // Compares whole elements: "D:\a\..\b" is refused at its third one, while a name such as "..x"
    // passes. For the last element find returns npos, which min turns into the path's size, so
    // start moves past the end and the loop stops.
    for (size_t start = 0; start <= path.size();) {
        const size_t end = std::min(path.find('\\', start), path.size());
        if (path.compare(start, end - start, "..") == 0)
            return static_cast<int>(platform::ERROR_INVALID_NAME);
        start = end + 1;
    }
    // The pattern is empty when the path ends in a backslash; without one there is nothing to say
    // which entries are meant.
    if (pattern.empty() || isRoot(folder))
        return static_cast<int>(platform::ERROR_ACCESS_DENIED);
    // A link in the folder's place would move the deletion elsewhere.
    const uint32_t attributes = platform::getFileAttributesW(platform::fromUtf8(folder));
    // A missing folder is reported this way and counts as success, as there is nothing in it to
    // delete.
    if (attributes == platform::INVALID_FILE_ATTRIBUTES)
        return 0;
    if ((attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT) || !(attributes & platform::FILE_ATTRIBUTE_DIRECTORY))
        return static_cast<int>(platform::ERROR_ACCESS_DENIED);

    // All matches are collected and the search is closed before the first deletion, so the listing
    // is not changed while it is being read and an early return below leaves no handle open.
    std::vector<platform::FindData> entries;
    platform::FindData data;
    platform::HANDLE search = platform::findFirstFileExW(platform::fromUtf8(path), data, false);
    if (search == platform::INVALID_HANDLE_VALUE) {
        // Read at once, before another call can replace the thread's last error. A pattern without
        // matches is success.
        const uint32_t error = platform::getLastError();
        return error == platform::ERROR_FILE_NOT_FOUND || error == platform::ERROR_PATH_NOT_FOUND
                   ? 0
                   : static_cast<int>(error);
    }
    do {
        // A pattern like "*" also matches the folder itself and its parent, which must never
        // become targets.
        if (data.name != L"." && data.name != L"..")
            entries.push_back(data);
    } while (platform::findNextFileW(search, data));
    platform::findClose(search);

    for (const platform::FindData& entry : entries) {
        // Built from the folder and the found name, because the path's last element may be a
        // wildcard.
        const std::wstring target = platform::fromUtf8(folder) + L"\\" + entry.name;
        const bool folderEntry = (entry.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0;
        const bool link = (entry.attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        bool removed;
        // Must be tested before the plain folder case: a directory link carries both attributes
        // and would otherwise go to removeDirectoryTree.
        if (folderEntry && link)
            removed = platform::removeDirectoryW(target);  // the link, never what it names
        else if (folderEntry)
            removed = platform::removeDirectoryTree(platform::toUtf8(target));
        else
            removed = platform::deleteFileW(target);
        if (!removed)
            return static_cast<int>(platform::getLastError());
    }
    return 0;
}

bool ExchAppService::supportsWriter(const std::string& writerName)
{
    return writerName == VssWriterNames::kExchangeWriter || writerName == VssWriterNames::kExchangeReplicaWriter;
}

// Returns the first match in list order, skipping null entries, or null without a match. Either
// name may pair with either type, so a display name together with the internal type is enough.
std::shared_ptr<Application> ExchAppService::findApplication(ApplicationList applications, const BackupItem& item)
{
    for (const std::shared_ptr<Application>& application : applications) {
        if (!application)
            continue;
        const bool sameName =
            application->getName() == item.getName() || application->getDisplayName() == item.getName();
        const bool sameType =
            application->getType() == item.getType() || application->getFriendlyType() == item.getType();
        if (sameName && sameType)
            return application;
    }
    return nullptr;
}

std::vector<std::string> ExchAppService::getFileListForApplications(const ApplicationList& applications,
                                                                    const std::string& volume, bool resolve)
{
    // The base class builds the list; the function passed here only decides by type which
    // applications take part.
    return fileListOf(applications, volume, resolve, [](const std::string& type) {
        return equalsNoCase(type, VssWriterNames::kExchangeWriter) ||
               equalsNoCase(type, VssWriterNames::kExchangeReplicaWriter);
    });
}

// Finishes one application, dismount and deletion, before it starts the next. When a later one
// fails, the earlier ones are already dismounted and emptied, and nothing here mounts them again.
int ExchAppService::prepareApplicationsForRestore(const ApplicationList& applications)
{
    for (const std::shared_ptr<Application>& application : applications) {
        if (!isExchange(application))
            continue;
        Host host;
        if (!isStorageGroupHost(host)) {
            if (int result = runDatabaseCommand("Dismount-Database", application->getName())) {
                LOG_ERROR("Failed to dismount storage goups %s, error %d", application->getName(), result);
                return result;
            }
        } else {
            const std::string server = dnsName(host);
            // All groups must be dismounted before the application's files are deleted, so the
            // first failure returns ahead of cleanFileSets.
            for (const std::string& group : getStorageGroups(*application)) {
                if (int result = runStoreDbScript("dismount", server, application->getName(), group)) {
                    LOG_ERROR("Failed to dismount storage goups %s, error %d", application->getName() + "\\" + group,
                              result);
                    return result;
                }
            }
        }
        // Has to follow the dismount: Exchange keeps the files of a mounted database open, which
        // would make their deletion fail.
        if (int result = cleanFileSets(*application))
            return result;
    }
    return 0;
}

// The counterpart of prepareApplicationsForRestore, with the same choice of route per application.
// Its last three parameters are not used.
int ExchAppService::processApplicationsPostRestore(const ApplicationList& applications, const std::string&,
                                                   const std::string&, const OpenFiles&)
{
    for (const std::shared_ptr<Application>& application : applications) {
        if (!isExchange(application))
            continue;
        Host host;
        // Both routes report through this flag, so the individual error code is reduced to the
        // single result 1.
        bool mounted = true;
        if (!isStorageGroupHost(host)) {
            mounted = runDatabaseCommand("Mount-Database", application->getName()) == 0;
        } else {
            const std::string server = dnsName(host);
            for (const std::string& group : getStorageGroups(*application)) {
                if (runStoreDbScript("mount", server, application->getName(), group) != 0) {
                    mounted = false;
                    // The remaining groups are not tried, and the return below leaves later
                    // applications unmounted too.
                    break;
                }
            }
        }
        if (!mounted) {
            LOG_ERROR("Failed to mount storage groups");
            return 1;
        }
    }
    return 0;
}

// Ignores its arguments: the version belongs to the Exchange installed on this host, so each
// application gets the same text.
std::shared_ptr<AppService::Details> ExchAppService::getApplicationDetails(const std::shared_ptr<Application>&,
                                                                           const std::string&, const std::string&)
{
    auto details = std::make_shared<Details>();
    std::lock_guard<std::mutex> lock(versionLock);
    // The lock is held across the registry and file reads, so a second thread waits and then finds
    // the finished text instead of reading it again.
    if (versionText.empty()) {
        std::wstring imagePath;
        RegistryExplorer().readRegistryString(kInformationStoreKey, kImagePath, imagePath);
        // The result always contains parentheses and is never empty, so even "Unknown ()" is kept
        // and not read again.
        versionText = exchangeVersionText(platform::toUtf8(imagePath));
    }
    details->version = versionText;
    return details;
}

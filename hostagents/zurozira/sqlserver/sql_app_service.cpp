/*
 * Turns SQL Server work into sqlcmd child processes and maps what they leave behind to a small set
 * of result codes. A command goes through runSQLCommand, which starts the process under the given
 * account, gathers its piped output and, when asked, an output file, normalises the text and then
 * judges status, exit code and text in a fixed order. Scripts take the same path. The other
 * methods choose which applications belong to SQL Server, collect their files, and work out an
 * application's instance from the requestor, the cluster or its stored paths.
 */
#include "hostagents/zurozira/sqlserver/sql_app_service.h"

#include "hostagents/platform/file_io.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/private_temp_file.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/cluster/cluster.h"
#include "hostagents/zurozira/common/child_process_runner.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/sqlserver/sql_file_access.h"
#include "hostagents/zurozira/sqlserver/sql_names.h"
#include "hostagents/zurozira/vss/vss_requestor.h"

#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <cctype>

namespace {

constexpr const char* kAuthenticationFailed = "SQL command authentication failed.";
constexpr const char* kNoPermission = "User does not have permission to perform this action.";

bool startsWithNoCase(const std::string& text, const std::string& prefix)
{
    // The length test makes a text shorter than the prefix a plain mismatch; an empty prefix
    // matches every text.
    return text.size() >= prefix.size() && equalsNoCase(std::string_view(text).substr(0, prefix.size()), prefix);
}

bool containsNoCase(const std::string& text, const std::string& part)
{
    // The casts matter: std::tolower is undefined for a negative char, which bytes above 127 are
    // where char is signed.
    auto found = std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    return found != text.end();
}

std::string trimmed(const std::string& text)
{
    const size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return std::string();
    // Some character other than a blank exists here, so the second search cannot fail. For "\t ab
    // \n" begin is 2 and the last hit 3, giving length 2: "ab".
    return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

// The whole file, bytes as they stand; false when it cannot be opened or read to its end.
bool readWholeFile(const std::wstring& path, std::string& content)
{
    platform::HANDLE file =
        platform::createFileW(path, platform::GENERIC_READ, platform::FILE_SHARE_READ, platform::OPEN_EXISTING, 0);
    if (file == platform::INVALID_HANDLE_VALUE)
        return false;
    char buffer[65536];
    uint32_t got = 0;
    bool ok = true;
    // A successful read of 0 bytes is the end of the file, a failed read ends the loop with ok
    // false. Content is appended to, so after a failure it holds the part read so far.
    while ((ok = platform::readFile(file, buffer, sizeof buffer, &got)) && got > 0)
        content.append(buffer, got);
    platform::closeHandle(file);
    return ok;
}

// UTF-16LE bytes, without a leading FF FE, as text of the narrow code page.
std::string unicodeFileText(const std::string& bytes)
{
    // The bytes FF FE 41 00 skip 2 and decode to "A"; without the mark, 41 00 skips nothing and
    // gives the same text.
    size_t skip = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
                          static_cast<unsigned char>(bytes[1]) == 0xFE
                      ? 2
                      : 0;
    return platform::toUtf8(
        platform::fromUtf16Le(reinterpret_cast<const uint8_t*>(bytes.data()) + skip, bytes.size() - skip));
}

} // namespace

SQLAppService::~SQLAppService() { userLoginsFile_.clear(); }

bool SQLAppService::supportsWriter(const std::string& writerName)
{
    return writerName == VssWriterNames::kSqlServerWriter || writerName == kSqlInstance;
}

std::vector<std::string> SQLAppService::getFileListForApplications(const ApplicationList& applications,
                                                                   const std::string& volume, bool resolve)
{
    // Each database's files, then the log backups written beside them.
    std::vector<std::string> files;
    for (const std::shared_ptr<Application>& application : applications) {
        // Null entries are passed over, and the type is compared in any letter case, unlike the
        // exact match in supportsWriter.
        if (!application || !equalsNoCase(application->getType(), VssWriterNames::kSqlServerWriter))
            continue;
        getFileListForApplication(application, volume, files, resolve);
        getLogBackupFiles(application, files, volume);
    }
    return files;
}

bool SQLAppService::isLogBackupSupported(const std::shared_ptr<Application>& application, const std::string& userName,
                                         const std::string& password)
{
    if (!application)
        return false;
    // Without a requestor the instance stays empty and the question is still asked; only a null
    // application is answered false outright.
    const std::string instance = getRequestor() ? getRequestor()->getApplicationPath(application, false) : "";
    return isNotSimpleRecovery(getDatabaseName(application->getName()), instance, userName, password);
}

int SQLAppService::runSQLCommand(const SqlCommand& given, const std::string& userName, const std::string& password,
                                 std::string& output, int timeoutSeconds, int flags)
{
    // A copy, because the output file's options may be appended below and the caller's command
    // must stay as given.
    SqlCommand command = given;
    LOG_TRACE("Running SQL Command: %s\n, username: %s\n", command.text(), userName);

    // The Unicode output file: the agent's own, open to the account sqlcmd runs as, and deleted after the run.
    std::wstring outputFile;
    if (flags & kUnicodeOutputFile) {
        const std::string folder = InstallationPaths::instance()->tmpDataPath("sqlcmd");
        platform::HANDLE file = platform::createPrivateTempFile(platform::fromUtf8(folder), L".txt", outputFile);
        // The handle is closed before sqlcmd starts, since sqlcmd opens the file by its path.
        // Access is granted last, once the file exists; a failure at any step removes whatever
        // file was named.
        if (file == platform::INVALID_HANDLE_VALUE || !platform::closeHandle(file) ||
            !grantSqlcmdAccess(outputFile, userName, true)) {
            if (!outputFile.empty())
                platform::deleteFileW(outputFile);
            LOG_WARN("runSQLCommand: no output file for %s in %s\n", command.text(), folder);
            setErrorMsg("SQL command " + command.text() + " failed with error Could not create its output file.");
            return kSqlFailed;
        }
        command.arguments.insert(command.arguments.end(), {"-u", "-o", platform::toUtf8(outputFile)});
    }

    ChildProcessRunner runner(ChildArgumentVector{command.arguments}, userName, password);
    const int status = runner.run(timeoutSeconds);
    std::string collected = runner.output;
    if (!outputFile.empty()) {
        std::string bytes;
        // An output file that cannot be read to its end adds nothing, and the result is still
        // judged from the process's status and its piped output.
        if (readWholeFile(outputFile, bytes))
            collected += unicodeFileText(bytes);
        platform::deleteFileW(outputFile);
    }
    // Carriage returns go first, so that "a\r\nb" becomes "a\nb" and then "a", two blanks and "b",
    // with no stray character left between them.
    collected.erase(std::remove(collected.begin(), collected.end(), '\r'), collected.end());
    if (!(flags & kKeepLineBreaks)) {
        std::string oneLine;
        for (char c : collected)
            oneLine += c == '\n' ? std::string("  ") : std::string(1, c);
        collected = oneLine;
    }
    if (!collected.empty())
        LOG_TRACE("Script execution output: %s\n", collected);

    const std::string text = command.text();
    // Tested before output is assigned, which is what keeps the caller's text untouched when the
    // log-on fails.
    if (status == ChildProcessRunner::kNotAuthenticated) {
        setErrorMsg(kAuthenticationFailed);
        return kSqlRefused;
    }
    output = trimmed(collected);
    // Success is decided before the text is searched, so a query whose rows happen to contain
    // "Access is denied" is not taken for a refusal.
    if (status == ChildProcessRunner::kExited && runner.exitCode == 0)
        return kSqlSucceeded;
    // The "Msg" tests look only at the start, which works because output is already trimmed. Both
    // refusal tests come before the time-out, so a run that timed out after printing "Msg 18456"
    // first reports kSqlRefused.
    if (startsWithNoCase(output, "Msg 18456") || containsNoCase(output, "Access is denied")) {
        setErrorMsg(kAuthenticationFailed);
        return kSqlRefused;
    }
    if (startsWithNoCase(output, "Msg 15247") || containsNoCase(output, "not have permission")) {
        setErrorMsg(kNoPermission);
        return kSqlRefused;
    }
    if (status == ChildProcessRunner::kTimedOut) {
        setErrorMsg("Timed out running SQL command " + text + ".");
        return kSqlTimedOut;
    }
    setErrorMsg("SQL command " + text + " failed with error " + output + ".");
    return kSqlFailed;
}

int SQLAppService::runSQLScript(const std::string& scriptPath, const std::string& serverName,
                                const std::string& userName, const std::string& password, std::string& output)
{
    // With no flags set, the script's output comes back as a single line, its line breaks turned
    // into pairs of blanks.
    return runSQLCommand(SqlCommand::script(serverName, scriptPath), userName, password, output, kQuerySeconds, 0);
}

std::string SQLAppService::getInstanceNameFromPath(const std::shared_ptr<Application>& application)
{
    std::string name = getRequestor() ? getRequestor()->getApplicationPath(application, true) : "";
    // The cluster is asked only when the requestor gave no path, and may be null.
    std::shared_ptr<Cluster> cluster = name.empty() ? Cluster::getInstance(false) : nullptr;
    if (cluster) {
        for (const Cluster::HostedApplication& record : cluster->getHostedApplications()) {
            // The first record whose network name equals the logical path wins; if its own name is
            // empty, the fallback below still applies.
            if (equalsNoCase(record.networkName, application->getPath())) {
                name = record.name;
                break;
            }
        }
    }
    if (name.empty()) {
        LOG_DEBUG("Failed to retrive instance name from path. Trying to retrieve it from full path\n");
        LOG_DEBUG("SQLAppService::getInstanceNameFromPath - app name %s, logicalPath %s, full path %s\n",
                  application->getName(), application->getPath(), application->getFullPath());
        const std::string& fullPath = application->getFullPath();
        // Last resort: with no full path the logical path is returned as it stands, so the result
        // can be empty when that is empty too.
        name = fullPath.empty() ? application->getPath() : instancePathOfFullPath(fullPath);
    }
    return name;
}

std::unique_ptr<SQLAppService> createSQLAppService(VssRequestor* requestor, BaseService*)
{
    // The job services that make one are not application-service owners yet; the restore-side operations that
    // ask their owner come with them.
    return std::make_unique<SQLAppService>(requestor, nullptr);
}

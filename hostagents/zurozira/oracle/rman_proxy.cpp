/*
 * Composes and starts the RMAN and SQL*Plus runs of one database. An RMAN run goes through
 * runCommandFileLogged, which checks the names, writes the command file and then hands the connect
 * string and the file to the runner. SQL statements and stored scripts take their connect argument
 * from the instance instead. The channel and folder helpers supply pieces of the command text from
 * the shared options. Two free functions read the wait time from the configuration and append
 * lines to a log.
 */
#include "hostagents/zurozira/oracle/rman_proxy.h"

#include "hostagents/platform/files.h"
#include "hostagents/zurozira/common/plain_name.h"
#include "hostagents/zurozira/constants/oracle_temp_folders.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/oracle/oracle_script_catalog.h"
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace {

// Command files may name the database's files and tags: they are the agent's alone.
constexpr uint32_t kCommandFolderMode = 0700;
constexpr uint32_t kCommandFileMode = 0600;
constexpr uint32_t kRmanLogMode = 0640;

// A decimal number as the scripts and oracle.conf print it: leading blanks skipped, an optional sign, digits up to
// the first other character; 0 without digits, held within 32 bits.
int32_t leadingDecimalNumber(const std::string& text)
{
    // strtoll itself stops at the 64-bit bounds on overflow, and the clamp then narrows the
    // result, so an oversized number becomes 2147483647 rather than wrapping to a negative one.
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    return static_cast<int32_t>(
        std::clamp<long long>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// The composed text's line breaks as text mode writes them on Windows.
std::string withCrLf(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        // Each LF gets a CR in front whatever precedes it, so texts must be composed with bare LF;
        // a CR LF passed in would come out as CR CR LF.
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

std::string parentFolderOf(const std::string& path)
{
    const size_t separator = path.find_last_of("\\/");
    // A bare file name has no parent and gives "", which writeCommandFile refuses.
    return separator == std::string::npos ? std::string() : path.substr(0, separator);
}

} // namespace

RMANProxy::RMANProxy(std::shared_ptr<OracleInstance> instance, std::shared_ptr<RmanBackupOptions> options)
    : runner_(std::make_unique<OracleScriptRunner>()), instance_(std::move(instance)), options_(std::move(options))
{}

RMANProxy::~RMANProxy() = default;

// The folder is made private before the text is written, so the file names and tags in it never
// lie in a folder open to others. The result of making the log folder is not checked: the command
// file is written either way.
bool RMANProxy::writeCommandFile(const std::string& path, const std::string& text)
{
    const std::string folder = parentFolderOf(path);
    if (folder.empty() || !OracleUtil::preparePrivateFolder(folder)) {
        SystemError failure;
        LOG_WARN("RMANProxy::writeCommandFile: the folder of %s is not the agent's alone or cannot be made (%s)", path,
                 failure);
        return false;
    }
    // The RMAN logs' folder beside it, for the default RMAN log files.
    platform::files().makeDirectories(OracleTempFolders::tempFolder() + "log", kCommandFolderMode);
    if (!platform::files().writeFileAtomically(path, withCrLf(text), kCommandFileMode)) {
        SystemError failure;
        LOG_WARN("RMANProxy::writeCommandFile: failed to write %s (%s)", path, failure);
        return false;
    }
    return true;
}

std::string RMANProxy::targetService() const
{
    if (!instance_->serviceName.empty())
        return instance_->serviceName;
    const std::string instanceName = instance_->getInstanceName();
    return instanceName.empty() ? instance_->getName() : instanceName;
}

// A catalog that lacks its user or password does not fail the run; the connect string then says
// NOCATALOG. connectPartsAreSafe uses the same test, so the catalog's parts are checked exactly
// when they are used.
bool RMANProxy::connectsToCatalog() const
{
    return options_->hasCatalog() && !options_->getCatalogUser().empty() && !options_->getCatalogPassword().empty();
}

std::string RMANProxy::buildConnectString() const
{
    std::string user;
    std::string password;
    instance_->getCredentials(user, password);
    const std::string service = targetService();
    std::string connect = "\"TARGET " + user + "/" + password + "@" + service;
    const std::string role = instance_->getUserRole();
    // Only this role is passed on, in the spelling the instance holds; another role leaves the
    // connect string without an "as" part.
    if (equalsNoCase(role, "sysbackup"))
        connect += " as " + role;
    if (connectsToCatalog())
        connect += " CATALOG " + options_->getCatalogUser() + "/" + options_->getCatalogPassword() + "@" +
                   options_->getCatalogDb();
    else
        connect += " NOCATALOG";
    return connect + "\"";
}

bool RMANProxy::connectPartsAreSafe() const
{
    std::string user;
    std::string password;
    instance_->getCredentials(user, password);
    const std::string service = targetService();
    const bool withCatalog = connectsToCatalog();
    // Stays null while the parts pass. The chain stops at the first bad one, and the log line
    // names the kind of part but not its value, so no password reaches the log.
    const char* wrong = nullptr;
    if (!isOracleUserName(user))
        wrong = "user name";
    else if (!isOracleConnectIdentifier(service))
        wrong = "service name";
    else if (withCatalog && !isOracleUserName(options_->getCatalogUser()))
        wrong = "catalog user";
    else if (withCatalog && !isOracleConnectIdentifier(options_->getCatalogDb()))
        wrong = "catalog database";
    // The runner finds the catalog at " CATALOG ": a password holding that text would be split there.
    else if (password.find(" CATALOG ") != std::string::npos ||
             (withCatalog && options_->getCatalogPassword().find(" CATALOG ") != std::string::npos))
        wrong = "password";
    if (wrong) {
        LOG_WARN("RMANProxy: refusing to run RMAN for %s: its %s cannot be told to RMAN safely", instance_->getName(),
                 wrong);
        return false;
    }
    return true;
}

std::string RMANProxy::formatChannelIndex(int32_t index) { return std::to_string(index); }

// With format "%U", prefix "d", folder "E:\stage" and two channels this gives d0 and d1, each with
// format 'E:\stage\%U'. Format and folder go between the quotes as given, so a "'" in them must
// already be doubled. A count of 0 or less gives no lines.
std::string RMANProxy::allocateChannels(const std::string& format, const std::string& prefix, const std::string& folder,
                                        bool forArchiveLogs) const
{
    const int32_t count = forArchiveLogs ? options_->archiveChannelCount : options_->channelCount;
    const std::string clause = " format '" + formatDirectory(folder) + format + "' ";
    std::string lines;
    for (int32_t i = 0; i < count; ++i)
        lines += "allocate channel " + prefix + formatChannelIndex(i) + " device type disk" + clause + ";\n";
    return lines;
}

// Needs the same prefix and forArchiveLogs as the matching allocateChannels call, or the names and
// the number of channels released differ from those allocated.
std::string RMANProxy::releaseChannels(const std::string& prefix, bool forArchiveLogs) const
{
    const int32_t count = forArchiveLogs ? options_->archiveChannelCount : options_->channelCount;
    std::string lines;
    for (int32_t i = 0; i < count; ++i)
        lines += "release channel " + prefix + formatChannelIndex(i) + ";\n";
    return lines;
}

std::string RMANProxy::formatDirectory(const std::string& folder) const
{
    // "E:\stage" and "E:\stage\" both end up as "E:\stage\", so a file name can be appended
    // directly.
    std::string text = folder.empty() ? options_->destination : folder;
    if (!text.empty() && (text.back() == '/' || text.back() == '\\'))
        text.pop_back();
    return text + "\\";
}

std::string RMANProxy::getDatafileDirectory() const { return options_->destination + "\\datafile"; }

std::string RMANProxy::commandFilePath(const std::string& fileName) const
{
    return OracleTempFolders::commandFolder() + instance_->getName() + fileName;
}

int32_t RMANProxy::runCommandFile(const std::string& fileName, const std::string& text, std::string& output)
{
    return runCommandFileLogged(fileName, text, options_->rmanLogPath, output);
}

int32_t RMANProxy::runCommandFileLogged(const std::string& fileName, const std::string& text,
                                        const std::string& logPath, std::string& output)
{
    // Cleared first, so a caller never takes the output of an earlier run for that of a refused
    // one.
    output.clear();
    // The name comes from the request and becomes part of a file name.
    if (!isPlainName(instance_->getName())) {
        LOG_WARN("RMANProxy: refusing the application name '%s' in a command file name", instance_->getName());
        return -1;
    }
    // Checked before the file is written, so a refused connection leaves no new command file
    // behind.
    if (!connectPartsAreSafe())
        return -1;
    const std::string path = commandFilePath(fileName);
    // A file that was not written must not let RMAN run what an earlier run left there.
    if (!writeCommandFile(path, text))
        return -1;
    return runner_->runRmanScript(buildConnectString(), path, logPath, output);
}

// The statement is passed on unchecked; whoever composes it must already have turned names into
// literals.
int32_t RMANProxy::runSqlStatement(const std::string& statement, std::string& output)
{
    std::string argument;
    if (!instance_->checkedConnectArgument(false, argument)) {
        output.clear();
        return -1;
    }
    return runner_->runSqlStatement(argument, statement, output, "");
}

int32_t RMANProxy::runStoredScript(const std::string& key, std::string& output)
{
    std::string file;
    // An unknown key returns before the output is touched, whereas a refused connect argument
    // clears it.
    if (getOracleScriptFile(key, file) != 0)
        return -1;
    std::string argument;
    if (!instance_->checkedConnectArgument(false, argument)) {
        output.clear();
        return -1;
    }
    return runner_->runSqlScript(argument, file, output, "");
}

bool RMANProxy::detectRunningRman()
{
    std::string output;
    // A failed query also gives false, so false does not prove that no RMAN is running.
    return runStoredScript("detectRunningRman", output) == 0 && leadingDecimalNumber(output) > 0;
}

bool RMANProxy::hasRmanOutputErrorWarning()
{
    std::string output;
    // The result is ignored because the output alone decides: "12" is true, "000" and an empty
    // text are false, and so is a text with any other character, a line break included.
    runStoredScript("rmanoutputErrorWarning", output);
    return !output.empty() && output.find_first_not_of("0123456789") == std::string::npos &&
           output.find_first_not_of('0') != std::string::npos;
}

int32_t RMANProxy::getRmanStatus(std::string& output) { return runStoredScript("rmanStatus", output); }

int32_t getOracleWaitTimeout()
{
    const std::string path = InstallationPaths::instance()->installDir + "\\config\\oracle.conf";
    std::string content;
    if (!platform::files().readFile(path, content))
        return -1;
    size_t begin = 0;
    while (begin < content.size()) {
        size_t end = content.find('\n', begin);
        if (end == std::string::npos)
            end = content.size();
        const std::string line = content.substr(begin, end - begin);
        // The first line that contains the text anywhere decides, and later ones are not read.
        // "wait_timeout=600" gives 600; without "=" the number is sought at the start of the line,
        // so "wait_timeout 600" gives 0. A CR at the end does no harm, as parsing stops there.
        if (line.find("wait_timeout") != std::string::npos) {
            const size_t equals = line.find('=');
            return leadingDecimalNumber(equals == std::string::npos ? line : line.substr(equals + 1));
        }
        begin = end + 1;
    }
    return -1;
}

void appendLineToFile(const std::string& text, const std::string& path)
{
    std::string line = text;
    // Replaced one for one, so a CR LF inside the text becomes two blanks and the entry stays on
    // one line.
    std::replace_if(
        line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    line += "\r\n";
    std::unique_ptr<platform::AppendStream> stream = platform::files().openAppend(path, kRmanLogMode);
    // The result of close counts too, so an error that shows up only on closing is also logged.
    if (!stream || !stream->write(line.data(), line.size()) || !stream->close()) {
        SystemError failure;
        LOG_WARN("appendLineToFile: could not append to %s (%s)", path, failure);
    }
}

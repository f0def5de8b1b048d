// The queries of an Oracle instance: what the instance is (home, credentials, log mode, version, open mode and role,
// sizes, counts, ASM, incarnation, devices) and what the backup asks while it runs.
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/oracle/asm_instance.h"
#include "hostagents/zurozira/oracle/oracle_host_probes.h"
#include "hostagents/zurozira/oracle/oracle_instance.h"
#include "hostagents/zurozira/oracle/oracle_listener.h"
#include "hostagents/zurozira/oracle/oracle_script_catalog.h"
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "hostagents/platform/files.h"
#include "hostagents/zurozira/common/option_list.h"

#include <cstdio>
#include <cstdlib>
#include <locale>
#include <sstream>
#include <type_traits>

namespace {

// Callers mostly look for "no output", which they treat as a query that ran but has no value to
// store. getRunningRmanSessionPids looks for "ORA-" instead.
bool queryOutputContains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// A size or count that a script prints negative is no size: 0, not a number near 2^64.
bool negative(const std::string& text)
{
    // Only the first character that is not blank decides: " -5" is negative, "5-3" is not. Blank
    // text has no such character and is not negative, and the readers below turn it into 0
    // themselves.
    const size_t first = text.find_first_not_of(" \t\r\n");
    return first != std::string::npos && text[first] == '-';
}

// The stream's number extraction: leading white space skipped, 0 when nothing reads.
template <typename Number>
Number readNumber(const std::string& text)
{
    // Extraction into an unsigned type accepts a minus sign and wraps, so "-1" read as uint64_t
    // would become 18446744073709551615. Signed types skip this test and keep their sign.
    if (std::is_unsigned<Number>::value && negative(text))
        return 0;
    std::istringstream in(text);
    Number value = 0;
    // An overflow fails the extraction but leaves the type's limit in the variable: "99999999999"
    // read as int32_t stores 2147483647. The reset makes that 0 like other unreadable text. Text
    // after the number is ignored, so "12 rows" reads as 12.
    if (!(in >> value))
        value = 0;
    return value;
}

// strtoull in base 10, with a negative text read as 0.
uint64_t unsignedOf(const std::string& text) { return negative(text) ? 0 : std::strtoull(text.c_str(), nullptr, 10); }

// A number read from a whole output, with the warning for a zero read from more than one character.
template <typename Number>
Number readValue(const std::string& output, const char* warning = "OracleInstance : unable to get value of result")
{
    // A lone "0" is a genuine zero and passes quietly. A longer text that reads as 0, such as
    // "abc", is probably a message and gets the warning, yet 0 is still returned, so the caller
    // stores it.
    const Number value = readNumber<Number>(output);
    if (value == 0 && output.size() > 1)
        LOG_WARN("%s", warning);
    return value;
}

std::vector<std::string> wordsOf(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    std::string word;
    while (in >> word)
        words.push_back(word);
    return words;
}

// Trims every character the locale classes as space.
std::string trimLocaleSpace(const std::string& text)
{
    // A default-constructed locale is a copy of the current global one, so what counts as space
    // follows the process's setting. The two-argument isspace takes a plain char and needs no cast
    // to unsigned char.
    const std::locale locale;
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && std::isspace(text[begin], locale))
        ++begin;
    // The bound is begin, not 0, so a text of nothing but spaces ends with both indexes equal and
    // gives an empty string.
    while (end > begin && std::isspace(text[end - 1], locale))
        --end;
    return text.substr(begin, end - begin);
}

// The last component of a device path: after the last "/" or "\" when it holds "/", else after the last ":".
std::string lastComponent(const std::string& path)
{
    // For example "/dev/mapper/disk1" gives "disk1", "ORCL:DISK1" gives "DISK1", and a path with
    // neither separator comes back whole. A path ending in "/" gives an empty string.
    if (path.find('/') != std::string::npos)
        return path.substr(path.find_last_of("/\\") + 1);
    if (path.find(':') != std::string::npos)
        return path.substr(path.rfind(':') + 1);
    return path;
}

} // namespace

// ---- What the instance is ------------------------------------------------------------------------------------------

int32_t OracleInstance::processAll()
{
    // The Oracle home is part of the connect argument, so it has to be settled before the first
    // query runs.
    processEnv();
    std::string output;
    if (!validateCredentials(output)) {
        lastError_ = output;
        return 1;
    }
    // The results of the steps from here on are ignored: one failing query does not stop the
    // others, and 0 means only that the log-on worked. Order matters for processOpenMode, which
    // must come before processDatabaseSize because the free size is asked for only when the stored
    // open mode is "READ WRITE".
    processLogMode();
    queryProductProperties();
    processOpenMode();
    processASM();
    processBctStatus();
    processControlfiles();
    // The local output only serves as a receiver here. The spfile is also kept in the member,
    // which is what getSpfile returns.
    processSpfiles(output);
    processIncarnation();
    processArchivelogDailyAverage();
    processDiskgroups();
    processDatabaseSize();
    processOMF();
    // A time zone set through setDbTimeZone before this run is dropped here.
    dbTimeZone_.clear();
    return 0;
}

// Unlike processAll, this neither reads the Oracle home nor validates the log-on, so the instance
// must already hold a working home and credentials. It returns 0 even when queries fail; the
// fields then keep their earlier values.
int32_t OracleInstance::processBasics()
{
    processLogMode();
    queryProductProperties();
    processOpenMode();
    processASM();
    return 0;
}

void OracleInstance::processEnv()
{
    std::string home;
    // A home that cannot be read, or reads as empty, leaves the present one in place, so a value
    // given through setOracleHome survives.
    if (readOracleHomeFile(getName(), home) == 0 && !home.empty())
        oracleHome_ = home;
    LOG_INFO("processEnv: Oracle Home %s ", oracleHome_);
}

bool OracleInstance::validateCredentials(std::string& output)
{
    // The TNS admin file is written from the options before the log-on is tried. It stays after a
    // success, for the queries that follow, and is removed again after a failure.
    OracleUtil::writeTnsAdminFile(options_, getName());
    output.clear();
    runQuery("validatecredentials", output, false);
    // The verdict rests on the output alone, not on runQuery's result. The whole text must match,
    // so one extra character is a failure, and the output then serves the caller as the error
    // text.
    if (output == "talvoro")
        return true;
    LOG_WARN("Oracle credentials validation failed: %s ", output);
    OracleUtil::removeTnsAdminFile(getName());
    return false;
}

int32_t OracleInstance::processLogMode()
{
    LOG_INFO("Processing Archivelog mode on instance %s ", getName());
    std::string output;
    const int32_t result = runQuery("logmode", output, false);
    LOG_INFO("Archivelog mode: %s ", output);
    // A failed query leaves the earlier log mode standing. The text is stored as it came, and
    // isArchivelogMode compares it exactly.
    if (result == 0)
        setLogMode(output);
    return result;
}

// Runs a series of independent queries over one buffer, which is cleared before each so that no
// answer can be taken for the next. A query that fails leaves its field unchanged. Only the result
// of the redo query is returned; failures of the others do not show in it.
int32_t OracleInstance::queryProductProperties()
{
    std::string output;
    if (runQuery("productversion", output, false) == 0 && !output.empty() && !queryOutputContains(output, "no output"))
        setVersion(output);
    output.clear();
    if (queryTablespaceCount(output) == 0)
        tablespaceCount_ = readValue<int32_t>(output);
    output.clear();
    if (queryDatafileCount(output) == 0)
        datafileCount = readValue<int32_t>(output);
    output.clear();
    if (queryDbid(output) == 0)
        dbid_ = output;
    processIncarnation();
    output.clear();
    if (runQuery("temptbssize", output, false) == 0 && !output.empty())
        tempTablespaceSize_ = readValue<uint64_t>(output);
    output.clear();
    if (runQuery("cellcount", output, false) == 0 && !output.empty()) {
        cellCount_ = readNumber<int32_t>(output);
        if (cellCount_ == 0 && output.size() > 1)
            LOG_INFO("%s: stringstream  of cellCount result is invalid", "OracleInstance::queryProductProperties");
    }
    output.clear();
    const int32_t result = runQuery("redoinfo", output, false);
    if (result == 0 && !output.empty()) {
        const std::vector<std::string> words = wordsOf(output);
        // The words are read in pairs, a count and then a size: "3 209715200" sets numberOfRedo_
        // to 3 and redoSize_ to 209715200. With several pairs the last one wins, and an odd word
        // at the end sets the count only.
        for (size_t i = 0; i < words.size(); i += 2) {
            numberOfRedo_ = readValue<int32_t>(words[i], "OracleInstance : unable to get value of tmpstr");
            if (i + 1 < words.size())
                redoSize_ = readValue<uint64_t>(words[i + 1], "OracleInstance : unable to get value of tmpstr");
        }
    }
    oracleUser_.clear();
    output.clear();
    if (queryRecoveryFileDest(output) == 0)
        recoveryFileDest_ = output;
    return result;
}

// Fills the role and the open mode that other methods decide by: isStandby reads the role, while
// processDatabaseSize and protectionPreCheck read the open mode. A failed, empty or "no output"
// answer keeps the earlier value of either.
void OracleInstance::processOpenMode()
{
    LOG_INFO("process database for open_mode, database_role");
    std::string output;
    if (runQuery("checkDataguard", output, false) == 0 && !output.empty() && !queryOutputContains(output, "no output"))
        databaseRole_ = output;
    output.clear();
    if (runQuery("checkOpenMode", output, false) == 0 && !output.empty() && !queryOutputContains(output, "no output"))
        openMode_ = output;
    output.clear();
    if (queryDbNameParameter(output) == 0)
        primaryName_ = output;
    LOG_INFO("database has open_mode=%s, database_role=%s, primary_name=%s", openMode_, databaseRole_, primaryName_);
}

int32_t OracleInstance::processASM()
{
    LOG_INFO("Processing ASM information on instance %s ", getName());
    std::string output;
    const int32_t result = runQuery("checkasminstance", output, false);
    if (result == 0) {
        // Text that is not a number converts to 0 and so means no ASM. The flag changes only when
        // the query succeeded, and processDevices later picks its script by it. The power factor
        // is replaced only for an ASM instance; otherwise it keeps the value it had.
        if (std::strtol(output.c_str(), nullptr, 0) > 0) {
            isAsmInstance = true;
            powerFactor_ = ASMInstance::instance()->getPowerFactor();
        } else {
            isAsmInstance = false;
        }
    }
    LOG_INFO("ASM instance: %s ", output);
    return result;
}

int32_t OracleInstance::processBctStatus()
{
    LOG_INFO("Processing Block Change Tracking status on instance %s ", getName());
    std::string output;
    const int32_t result = runQuery("bctstatus", output, false);
    LOG_INFO("Block Change Tracking: %s ", output);
    if (result == 0)
        bctStatus_ = output;
    return result;
}

// The answer is only logged and nothing is stored, so the result tells the caller just whether the
// query ran.
int32_t OracleInstance::processControlfiles()
{
    LOG_INFO("Processing controlfile on instance %s ", getName());
    std::string output;
    const int32_t result = runQuery("controlfiles", output, false);
    LOG_INFO("Controlfile: %s ", output);
    return result;
}

int32_t OracleInstance::processSpfiles(std::string& spfileOut)
{
    LOG_INFO("Processing Spfile on instance %s ", getName());
    std::string output;
    const int32_t result = runQuery("spfiles", output, false);
    // Trimming comes before the empty test, so an answer of blanks and line ends counts as no
    // spfile.
    output = trimLocaleSpace(output);
    // A failed query also sets usesSpfile to false. On this path and the "no output" one,
    // spfileOut and the stored spfile keep what they held, so usesSpfile has to be checked before
    // either is relied on.
    if (result != 0 || output.empty()) {
        usesSpfile = false;
        return result;
    }
    LOG_INFO("Spfile: %s ", output);
    if (queryOutputContains(output, "no output")) {
        usesSpfile = false;
        return result;
    }
    spfileOut = output;
    setSpfile(output);
    usesSpfile = true;
    return result;
}

int32_t OracleInstance::processIncarnation()
{
    std::string output;
    const int32_t result = runQuery("incarnation", output, false);
    if (result == 0 && !output.empty() && !queryOutputContains(output, "no output")) {
        const long value = std::strtol(output.c_str(), nullptr, 0);
        // Zero, negative and too large numbers are ignored and the previous incarnation stays,
        // which is -1 until a first valid answer. The upper bound protects the narrowing cast
        // where long has 64 bits.
        if (value > 0 && value <= INT32_MAX)
            incarnation = static_cast<int32_t>(value);
    }
    return result;
}

int32_t OracleInstance::processArchivelogDailyAverage()
{
    // Each run sums the days afresh: adding to the last run's sum would count every day twice.
    archivelogDailyAverage = 0;
    std::string output;
    const int32_t result = runQuery("archivelogdailyaverage", output, false);
    if (result == 0) {
        // The output is taken as pairs of a label and a number, and only every second word is
        // added: "d1 500 d2 700" gives 1200. A label that contained a space would shift the pairs.
        const std::vector<std::string> words = wordsOf(output);
        for (size_t i = 1; i < words.size(); i += 2)
            archivelogDailyAverage += unsignedOf(words[i]);
    }
    return result;
}

// The names go into a set, so repeated ones collapse. The set is not emptied first, so names from
// an earlier run stay.
void OracleInstance::processDiskgroups()
{
    std::string output;
    if (runQuery("diskgroupNames", output, false) != 0 || output.empty() || queryOutputContains(output, "no output"))
        return;
    for (const std::string& word : wordsOf(output)) {
        LOG_INFO("OracleInstance.processDiskgroup: adding diskgroup details %s", word);
        diskgroupNames.insert(word);
    }
}

int32_t OracleInstance::processDatabaseSize()
{
    std::string output;
    if (runQuery("databasesize", output, false) == 0) {
        allocatedSize = unsignedOf(output);
        output.clear();
        // The comparison is exact, and it uses the mode stored by processOpenMode, which must have
        // run before. In any other mode freeSize keeps its earlier value.
        if (openMode_ == "READ WRITE" && runQuery("databasefreesize", output, false) == 0)
            freeSize = unsignedOf(output);
    }
    std::string factor = "1.5";
    std::string percentage;
    if (getOptionValue(options_, "stagingdiskoverheadallocationpercentage", percentage)) {
        // The percentage is an overhead on top of the whole: 20 gives (20 + 100) / 100, passed as
        // "1.20", and 0 gives "1.00". Text that is not a number also reads as 0 and gives "1.00".
        // A negative value is ignored and the default "1.5" stays.
        const int value = std::atoi(percentage.c_str());
        LOG_INFO("Found staging disk overhead percentage of %d", value);
        if (value >= 0) {
            char text[64];
            std::snprintf(text, sizeof text, "%0.2f", static_cast<double>((value + 100.0f) / 100.0f));
            factor = text;
        }
    }
    std::string file;
    // Only the staging size decides the return value, which stays -1 when the catalog has no
    // script for it. Failures of the two size queries above do not show in it.
    int32_t result = -1;
    if (getOracleScriptFile("maxdatabasesize", file) == 0) {
        output.clear();
        result = runScript(file, output, factor);
        if (result == 0)
            reservedSize = unsignedOf(output);
    }
    LOG_INFO("Total maximum staging disk size is calculated as %llu with overhead value of %s",
             static_cast<unsigned long long>(reservedSize), factor);
    return result;
}

int32_t OracleInstance::processOMF()
{
    std::string output;
    // count(value) skips nulls, so a parameter that exists but has no value counts as 0 and leaves
    // useOmf false.
    const int32_t result =
        runStatement("select count(value) from v$parameter where upper(name)='DB_CREATE_FILE_DEST';", output);
    const int32_t count = readNumber<int32_t>(output);
    useOmf = count > 0;
    if (count == 0 && output.size() > 1)
        LOG_WARN("%s failed to query DB_CREATE_FILE_DEST %s ", "OracleInstance::processOMF", output);
    return result;
}

// Appends each check to the report and goes on after a failure, so that one run lists as many
// problems as it can. The environment and open mode are read first because the log-on needs the
// home and the later checks need the role and the mode.
bool OracleInstance::protectionPreCheck(std::string& report)
{
    bool passed = true;
    processEnv();
    processOpenMode();
    LOG_INFO("Oracle Protection Pre-Check Start");
    // The listener matters only for database authentication; with OS authentication the check is
    // left out of the report.
    if (!osAuthentication) {
        report += "Listener Service Check: ";
        if (isListenerServiceRunning()) {
            report += "OK";
        } else {
            report += "Service NOT found";
            passed = false;
        }
        report += ";";
    }
    report += osAuthentication ? "OS user Login Validation: " : "DB user Credentials Validation: ";
    std::string output;
    if (!validateCredentials(output)) {
        report += "FAILED";
        LOG_INFO("Oracle Credentials Validation Failed: %s ", output);
        // Without a log-on the remaining checks could not ask the database anything. The
        // archive-log check is reported as skipped; the open mode and block change tracking checks
        // are left out.
        report += ";ArchivelogMode Check: skipped";
        passed = false;
    } else {
        report += "OK;Open Mode Check: ";
        std::string lowered = openMode_;
        for (char& c : lowered)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A physical standby passes whatever its open mode, since it need not be open for writing.
        // Any other database must be open read write, and the report otherwise shows the mode as
        // it was read.
        if (isStandby() || lowered == "read write") {
            report += "OK";
        } else {
            report += openMode_;
            passed = false;
        }
        report += ";ArchivelogMode Check:";
        if (processLogMode() == 0) {
            if (isArchivelogMode()) {
                report += "OK";
            } else {
                report += "NOARCHIVELOG mode is not supported";
                passed = false;
            }
            report += ";";
        }
        report += ";Block Change Tracking Check: ";
        // Block change tracking is reported for information only and does not change the verdict.
        processBctStatus();
        report += bctStatus_ + ";";
    }
    LOG_INFO("Oracle Protection Pre-Check Complete: %s ", report);
    return passed;
}

bool OracleInstance::isCurrentBackupNode()
{
    std::string output;
    // The validation only selects which warning is logged. It still has its side effect of writing
    // the TNS admin file, or removing it on failure.
    if (validateCredentials(output))
        LOG_WARN("isCurrentBackupNode: Oracle DB - %s Instance - %s is not running on this node", getName(),
                 instanceName_);
    else
        LOG_WARN("isCurrentBackupNode: Oracle credentials validation failed: %s ", output);
    return false;
}

int32_t OracleInstance::processDevices()
{
    LOG_INFO("Processing device information on instance %s ", getName());
    std::string output;
    // isAsmInstance must be current, so processASM has to run first. The two scripts print
    // different layouts: one device per word for a file system, groups of three words for ASM.
    const int32_t result = runQuery(isAsmInstance ? "datafileDeviceASM" : "datafileDeviceFS", output, false);
    if (result != 0)
        return result;
    const std::vector<std::string> words = wordsOf(output);
    if (!isAsmInstance) {
        LOG_INFO("Processing device information: instance %s is running on filesystem", getName());
        for (const std::string& word : words) {
            LOG_INFO("Processing device information: processing device %s", word);
            addChildName(word);
        }
        return result;
    }
    LOG_INFO("Processing device information: instance %s is running on ASM", getName());
    // The path is the second word of each group and a flag is the third; the first is not used.
    // "G1 /dev/sdb FALSE G2 /dev/sdc" adds /dev/sdb and then /dev/sdc, whose group ends without a
    // flag. A single word left over at the end is ignored.
    for (size_t i = 0; i + 1 < words.size(); i += 3) {
        const std::string& path = words[i + 1];
        LOG_INFO("Processing device information: processing device path %s", path);
        if (i + 2 >= words.size()) {
            LOG_INFO("Processing device information: adding path %s", path);
            addChildName(path);
            break;
        }
        if (words[i + 2] != "TRUE") {
            LOG_INFO("Processing device information: processing device path on none-linux %s", path);
            addChildName(path);
            continue;
        }
        LOG_INFO("Processing device information: using blkid for path %s", path);
        LOG_INFO("Processing device information: using blkid for %s", lastComponent(path));
        LOG_INFO("Processing device information: retry with path %s location", path);
        // Only paths flagged "TRUE" have to exist on this host to be added; those with another
        // flag were added above without a look at the file system.
        if (OracleUtil::fileExists(path))
            addChildName(path);
    }
    return result;
}

// ---- What the backup asks while it runs ----------------------------------------------------------------------------

uint64_t OracleInstance::queryArchiveHistoryDays()
{
    std::string output;
    uint64_t days = 0;
    // A failed query, an empty answer and a genuine zero all come back as 0, so the caller cannot
    // tell them apart. The same holds for the two archive size queries below.
    if (runKey("logHistoryDays", output) == 0 && !output.empty()) {
        days = readNumber<uint64_t>(output);
        if (days == 0 && output.size() > 1)
            LOG_WARN("%s: stringstream  of days thrown invalid string", "OracleInstance::queryArchiveHistoryDays");
    }
    return days;
}

uint64_t OracleInstance::queryArchiveSize(const std::string& startTime)
{
    // The time is handed to the script as its extra argument, so its form is checked before
    // anything runs.
    if (!isOracleTimeText(startTime)) {
        LOG_WARN("OracleInstance::queryArchiveSize: '%s' is not a time YYYY-MM-DD HH24:MI:SS", startTime);
        return 0;
    }
    std::string output;
    uint64_t size = 0;
    if (runKey("archiveFromTime", output, startTime) == 0 && !output.empty()) {
        size = readNumber<uint64_t>(output);
        if (size == 0 && output.size() > 1)
            LOG_WARN("%s: stringstream  of days thrown invalid string", "OracleInstance::queryArchiveSize");
    }
    return size;
}

uint64_t OracleInstance::queryArchiveSizeForRetention(uint64_t days)
{
    // Text made from an unsigned number holds nothing but digits, so it needs no check like the
    // one for the start time.
    const std::string text = std::to_string(days);
    std::string output;
    uint64_t size = 0;
    if (runKey("archiveAveFromRetention", output, text) == 0 && !output.empty()) {
        size = readNumber<uint64_t>(output);
        if (size == 0 && output.size() > 1)
            LOG_WARN("%s: stringstream  of days %s thrown invalid string", "OracleInstance::queryArchiveSize", text);
    }
    return size;
}

std::vector<std::string> OracleInstance::queryBlockCorruption()
{
    std::string output;
    // An empty list stands both for no corruption reported and for a query that failed.
    if (runKey("blockCorruption", output) != 0 || output.empty() || queryOutputContains(output, "no output"))
        return {};
    return wordsOf(output);
}

int32_t OracleInstance::queryReadonlyDatafiles(std::string& output)
{
    // The stored role selects the standby form of the connect argument, so processOpenMode should
    // have run before.
    return runQuery("datafilesReadonlyCatalog", output, isStandby());
}

int32_t OracleInstance::queryDgAppliedLogMaxTime(std::string& output)
{
    // 1 means there is no time to give: the instance is not a standby or the answer was empty,
    // even if the query itself failed.
    if (!isStandby())
        return 1;
    const int32_t result = runQuery("dgDBAppliedLogMaxTime", output, false);
    return output.empty() ? 1 : result;
}

int32_t OracleInstance::getRunningRmanSessions(std::vector<std::string>& sessions)
{
    std::string output;
    const int32_t result = runKey("runningRmanSessions", output);
    if (result == 0) {
        const std::vector<std::string> words = wordsOf(output);
        // A successful but empty listing adds one empty string, so after a success the list is
        // never empty. Callers have to skip that entry, as cancelRmanJobs does.
        if (words.empty())
            sessions.emplace_back();
        sessions.insert(sessions.end(), words.begin(), words.end());
    }
    return result;
}

int32_t OracleInstance::getRunningRmanSessionPids(std::vector<std::string>& pids)
{
    std::string output;
    const int32_t result = runKey("runningRmanSessionsPid", output);
    // When the output holds an Oracle error the result can still be 0, but nothing is added, not
    // even the empty entry.
    if (result == 0 && !queryOutputContains(output, "ORA-")) {
        const std::vector<std::string> words = wordsOf(output);
        if (words.empty())
            pids.emplace_back();
        pids.insert(pids.end(), words.begin(), words.end());
    }
    return result;
}

int32_t OracleInstance::cancelRmanJobs()
{
    std::vector<std::string> sessions;
    int32_t result = getRunningRmanSessions(sessions);
    LOG_INFO("%s received job cancel, canceling running rman session", "OracleInstance::cancelRmanJobs");
    if (result != 0)
        return result;
    bool refused = false;
    for (const std::string& session : sessions) {
        // An empty listing is no session: a kill without one would be the script's to guess.
        if (session.empty())
            continue;
        if (!isOracleSessionWord(session)) {
            LOG_WARN("OracleInstance::cancelRmanJobs: '%s' is not a session id, not killed", session);
            refused = true;
            continue;
        }
        std::string file;
        if (getOracleScriptFile("killRmanSessions", file) != 0) {
            result = -1;
            continue;
        }
        std::string output;
        result = runScript(file, output, session);
        LOG_INFO("%s cancel running rman session %s", "OracleInstance::cancelRmanJobs", session);
    }
    // A session left running is a cancel that did not happen, whatever the later kills answered.
    return refused ? -1 : result;
}

int32_t OracleInstance::getAsmDatabaseCompatibility(std::string& compatibility)
{
    std::string value;
    // A compatibility given in the options wins over the database's answer: it is returned as it
    // stands, with no query and without the check of its parts below.
    if (getOptionValue(options_, "databasecompatibility", value)) {
        compatibility = value;
        LOG_INFO("OracleInstance::getAsmDatabaseCompatibility - Using ASM database compatibility of %s from options\n",
                 value);
        return 0;
    }
    const int32_t result = runQuery("asmDatabaseCompatibility", compatibility, false);
    if (compatibility.empty())
        return result;
    std::vector<std::string> parts;
    size_t begin = 0;
    for (size_t dot; (dot = compatibility.find('.', begin)) != std::string::npos; begin = dot + 1)
        parts.push_back(compatibility.substr(begin, dot - begin));
    parts.push_back(compatibility.substr(begin));
    // The first part is not looked at. "12.1.0.0.0" is kept because of its "1", while
    // "10.0.0.0.0", or a bare "11" with no further part, is cleared.
    for (size_t i = 1; i < parts.size(); ++i) {
        if (parts[i] != "0") {
            LOG_INFO("%s: RDBMS compatibility is %s", "OracleInstance::getAsmDatabaseCompatibility", compatibility);
            return result;
        }
    }
    LOG_WARN("%s: Not using unsupported RDBMS compatibility %s, using empty string to let ASM use the default "
             "instead",
             "OracleInstance::getAsmDatabaseCompatibility", compatibility);
    compatibility.clear();
    return result;
}

int32_t OracleInstance::queryLastArchivelogBackupInputbytes(const std::string& startTime, const std::string& endTime,
                                                            uint64_t& bytes)
{
    static const char* kMethod = "OracleInstance::queryLastArchivelogBackupInputbytes";
    std::string catalogFile;
    if (getOracleScriptFile("lastArchivelogBackupInputbytes", catalogFile) != 0)
        return -1;
    // The times become part of the statement: only the one form they may take gets there.
    if (!isOracleTimeText(startTime) || !isOracleTimeText(endTime)) {
        LOG_WARN("%s: refusing the window '%s' to '%s': not times YYYY-MM-DD HH24:MI:SS", kMethod, startTime, endTime);
        return -1;
    }
    // The agent's own folder and a name no other run uses: nobody else may read the statement or put one in its
    // place, and two runs for one instance never share a file.
    const std::string folder = scriptRunner_->getScriptFolder() + "\\tmp_sql";
    if (!OracleUtil::preparePrivateFolder(folder)) {
        SystemError failure;
        LOG_WARN("%s: the folder %s is not the agent's alone (%s)", kMethod, folder, failure);
        return -1;
    }
    const std::string name =
        "tmp_sql\\" + OracleUtil::uniqueSqlFileName("getLastArchivelogBackupInputbytes_" + getName());
    // The runner gets the name relative to its script folder, while writing and deleting need the
    // full path. Both come from the same name, so they refer to one file.
    const std::string path = scriptRunner_->getScriptFolder() + "\\" + name;
    // The start is a marker waited past before the jobs began (takeOracleDateMarker): they start after it, and a
    // job of its own second is an earlier one. The end was read once they had ended.
    const std::string text = "set pages 0\r\nset head off\r\nset feed off\r\nset timing off\r\nset echo off\r\n"
                             "set numwidth 18\r\nSET VERIFY OFF\r\nWHENEVER SQLERROR EXIT SQL.SQLCODE\r\n"
                             "select input_bytes from v$rman_backup_job_details where input_type='ARCHIVELOG' and "
                             "start_time > to_date('" +
                             startTime + "', 'YYYY-MM-DD HH24:MI:SS') and end_time <= to_date('" + endTime +
                             "', 'YYYY-MM-DD HH24:MI:SS');\r\nexit;";
    if (!platform::files().writeFileAtomically(path, text, 0600)) {
        SystemError failure;
        LOG_WARN("%s: failed to write %s (%s)", kMethod, path, failure);
        return -1;
    }
    std::string output;
    const int32_t result = runScript(name, output, "");
    // The file is deleted before the result is looked at, so it goes whether the query worked or
    // not.
    OracleUtil::deletefile(path);
    output = trimLocaleSpace(output);
    // A window without a matching job prints nothing and is reported as -1, not as zero bytes. The
    // caller's bytes change only on success.
    if (result != 0 || output.empty()) {
        LOG_WARN("%s failed to query rman archivelog backup or not a valid result %s", kMethod, output);
        return -1;
    }
    const uint64_t value = readNumber<uint64_t>(output);
    // A lone "0" is accepted as a real size of zero. Longer text that reads as 0 is an error here,
    // where the other size queries only log a warning.
    if (value == 0 && output.size() > 1) {
        LOG_WARN("%s failed to query rman archivelog backup or not a valid result %s", kMethod, output);
        return -1;
    }
    bytes = value;
    return 0;
}

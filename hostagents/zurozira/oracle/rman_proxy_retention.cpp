// The RMAN retention policy, the obsolete datafile copies on the staging disk, the corruption allowance of the
// backup blocks and the two database-time queries.
#include "hostagents/platform/files.h"
#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/constants/oracle_temp_folders.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "hostagents/zurozira/oracle/rman_literals.h"
#include "hostagents/zurozira/oracle/rman_proxy.h"
#include "hostagents/zurozira/oracle/rman_reports.h"
#include "rux/common/utils/string_utils.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

namespace {

// RMAN's answer when the policy cannot be read.
constexpr int32_t kDefaultRetention = 7;
// Counts copies, not commands: each copy adds a cross-check and a delete, so one run holds up to
// 18 commands.
constexpr int kObsoleteBatchSize = 9;

// A name of this run alone: two jobs, of one database or two, never share a report or a query file.
std::string uniqueRunFileName(const std::string& stem, const std::string& extension)
{
    // The unique name ends in ".sql"; those four characters make way for the wanted extension.
    std::string name = OracleUtil::uniqueSqlFileName(stem);
    return name.substr(0, name.size() - 4) + extension;
}

// Leading blanks skipped, digits up to the first other character, 0 without digits; held at the largest value.
uint64_t leadingUnsigned(const std::string& line)
{
    // A blank or empty line has no such position, so the loop does not start and the value stays
    // 0.
    size_t at = line.find_first_not_of(" \t");
    uint64_t value = 0;
    for (; at != std::string::npos && at < line.size() && std::isdigit(static_cast<unsigned char>(line[at])); ++at) {
        const uint64_t digit = static_cast<uint64_t>(line[at] - '0');
        // Tested before multiplying, as the product itself could wrap. The largest value is
        // 18446744073709551615: after 1844674407370955161 a digit 5 still fits exactly, while a 6
        // returns the largest value.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10)
            return std::numeric_limits<uint64_t>::max();
        value = value * 10 + digit;
    }
    return value;
}

} // namespace

// A failed run gives 7 with an empty type, so the type tells the caller whether the number was
// read. The value is also set to 7 before parsing, in case the answer holds no number.
int32_t RMANProxy::getRMANRetention(std::string& type)
{
    type.clear();
    std::string output;
    const int32_t status = runCommandFile("r_retention.rcv", "show retention policy;", output);
    if (status != 0)
        return kDefaultRetention;
    int32_t value = kDefaultRetention;
    readRetentionPolicy(output, type, value);
    return value;
}

int32_t RMANProxy::configureRMANRetention(const std::string& type, int32_t value)
{
    // getRMANRetention leaves the type empty when it cannot read the policy. Passed back here,
    // that would fall into the last branch below and replace the policy in force.
    if (type.empty()) {
        LOG_WARN("RMANProxy::configureRMANRetention: refusing to set a policy of no type for %s", instance()->getName());
        return -1;
    }
    const std::string number = std::to_string(value);
    std::string policy;
    if (type == "redundancy")
        policy = "configure retention policy to redundancy " + number + ";";
    else if (type == "window")
        policy = "configure retention policy to recovery window of " + number + " days" + ";";
    else
        policy = "configure retention policy to recovery window of " + number + ";";
    std::string output;
    return runCommandFile("r_configretention.rcv", "run {\nCONFIGURE RETENTION POLICY TO NONE;\n" + policy + "\n}",
                          output);
}

// RMAN writes its report to a private log, which is read back and reduced to the datafile copies
// on the staging folder. Matches are added to the list without clearing it, so the caller decides
// what it starts with.
int32_t RMANProxy::getObsoleteBackupFiles(std::vector<std::string>& files)
{
    static const char* kMethod = "RMANProxy::getObsoleteBackupFiles";
    const std::string logFolder = OracleTempFolders::tempFolder() + "log\\obsolete";
    if (!OracleUtil::preparePrivateFolder(logFolder)) {
        SystemError failure;
        LOG_WARN("%s: the folder %s is not the agent's alone (%s)", kMethod, logFolder, failure);
        return -1;
    }
    const std::string commandName = uniqueRunFileName("r_reportobsolete", ".rcv");
    const std::string logPath =
        logFolder + "\\" + uniqueRunFileName(instance()->getName() + "_rmanobsoletefiles", ".log");
    std::string output;
    const int32_t status =
        runCommandFileLogged(commandName, "run {REPORT OBSOLETE REDUNDANCY 1;}", logPath, output);
    std::string report;
    if (status == 0)
        platform::files().readFile(logPath, report);
    // Both files go before the status is looked at, so a failed run leaves nothing behind; the log
    // has been read by then.
    OracleUtil::deletefile(commandFilePath(commandName));
    OracleUtil::deletefile(logPath);
    if (status != 0) {
        LOG_WARN("%s: Failed to get obsolete file list with error %d", kMethod, status);
        return status;
    }
    const std::string& destination = options()->destination;
    // Without a staging folder nothing is known to lie on it.
    if (destination.empty())
        return 0;
    const std::string obsoleteDestination =
        options()->asmDestination ? "+" + destination + "\\" : formatDirectory(destination);
    for (const std::string& file : reportedDatafileCopies(report)) {
        LOG_WARN("%s: Processing obsolete copy %s, obsoletedestination %s", kMethod, file, obsoleteDestination);
        // The report covers copies wherever RMAN knows of them, and the caller may delete what is
        // listed here, so copies outside the staging folder must not get in. Case is ignored, as
        // in Windows paths.
        if (beginsWithIgnoringCase(file, obsoleteDestination)) {
            LOG_WARN("%s: Adding file %s to the list of obsolete/duplicate files", kMethod, file);
            files.push_back(file);
        }
    }
    return 0;
}

// Deletes the copies in runs of at most nine, so 25 files make runs of 9, 9 and 7. A name that
// cannot be quoted is left out and a failed run does not stop the later ones, but the first
// failure is returned.
int32_t RMANProxy::cleanupObsoleteBackpsOnStaging(const std::vector<std::string>& files)
{
    std::string commands;
    int count = 0;
    int32_t firstFailure = 0;
    const auto runBatch = [&]() {
        std::string output;
        const int32_t result = cleanupObsoleteBackpsBatch(commands, output);
        if (result != 0 && firstFailure == 0)
            firstFailure = result;
        commands.clear();
        count = 0;
    };
    for (const std::string& file : files) {
        if (count == kObsoleteBatchSize)
            runBatch();
        LOG_INFO("cleanupObsoleteBackpsOnStaging, remove obsolete datafile %s", file);
        std::string literal;
        if (!rmanLiteral(file, literal)) {
            LOG_WARN("cleanupObsoleteBackpsOnStaging: refusing '%s': a name RMAN cannot be told in one line", file);
            if (firstFailure == 0)
                firstFailure = -1;
            continue;
        }
        // The cross-check comes first so that RMAN's record matches the disk; a copy already gone
        // would otherwise be reported as a mismatch and keep its record.
        commands += "crosscheck DATAFILECOPY '" + literal + "';" + "delete noprompt DATAFILECOPY '" + literal + "';";
        ++count;
    }
    runBatch();
    return firstFailure;
}

int32_t RMANProxy::cleanupObsoleteBackpsBatch(const std::string& commands, std::string& output)
{
    LOG_INFO("cleanupObsoleteBackpsBatch, remove obsolete datafiles\n %s", commands);
    // The closing batch can be empty, and then no run is started.
    if (commands.empty())
        return 0;
    return runCommandFile("r_deleteobsoletebatch.rcv", "run {\n" + commands + "\n}\n", output);
}

// Builds the lines that runIncrementalMerge puts at the head of its run block, ahead of the backup
// they apply to. With maxcorrupt 5 and corrupt blocks in datafiles 4 and 7 there are two lines,
// each allowing 5. An unset or unusable option gives none, and the backup then keeps RMAN's own
// limit.
std::string RMANProxy::getMaxCorruptCommands()
{
    std::string value;
    if (!getOptionValue(instance()->getOptions(), "maxcorrupt", value) || value.empty())
        return std::string();
    if (!OracleUtil::isNumber(value)) {
        LOG_WARN("RMANProxy::getMaxCorruptCommands: ignoring maxcorrupt '%s': not a number", value);
        return std::string();
    }
    std::string lines;
    for (const std::string& file : instance()->queryBlockCorruption()) {
        // The number is written into an RMAN command, so anything else is skipped, and the other
        // datafiles still get their line.
        if (!OracleUtil::isNumber(file)) {
            LOG_WARN("RMANProxy::getMaxCorruptCommands: ignoring the datafile '%s': not a number", file);
            continue;
        }
        lines += "SET MAXCORRUPT for DATAFILE " + file + " to " + value + ";\n";
    }
    return lines;
}

int32_t RMANProxy::getSystemDate(std::string& output) { return runStoredScript("systemDate", output); }

// Sums the output of the RMAN jobs that started after the given time. Each failure returns 0 as
// well, so a caller cannot tell it from jobs that wrote nothing except by the log.
uint64_t RMANProxy::getOutputBytes(const std::string& since)
{
    static const char* kMethod = "RMANProxy::getOutputBytes";
    // The time becomes part of the statement.
    if (!OracleUtil::isNumber(since)) {
        LOG_WARN("%s: refusing the time '%s': not Julian seconds", kMethod, since);
        return 0;
    }
    std::string argument;
    if (!instance()->checkedConnectArgument(false, argument))
        return 0;
    const OracleScriptRunner runner;
    const std::string folder = runner.getScriptFolder() + "\\tmp_sql";
    if (!OracleUtil::preparePrivateFolder(folder)) {
        SystemError failure;
        LOG_WARN("%s: the folder %s is not the agent's alone (%s)", kMethod, folder, failure);
        return 0;
    }
    // The runner takes the name relative to its script folder, while writing and deleting need the
    // full path; both must point to the same file.
    const std::string name = "tmp_sql\\" + OracleUtil::uniqueSqlFileName("outputbytes_" + instance()->getName());
    const std::string path = runner.getScriptFolder() + "\\" + name;
    // The time is split into a Julian day and the seconds of that day. For 212000000000 the day is
    // 2453703 and 60800 seconds remain, which is 16:53:20; the statement adds them as a fraction
    // of a day.
    const std::string day = "trunc(" + since + "/86400)";
    // START_TIME is a DATE of whole seconds, and so is the time given: a marker the caller waited past before its
    // RMAN runs (takeOracleDateMarker), so its jobs start after it and a job of the marker's own second is older.
    const std::string text =
        "set pages 0\nset head off\nset timing off\nset echo off\nset numwidth 18\n"
        "select sum(output_bytes) from v$rman_backup_job_details where input_type in ('DB FULL', 'DB INCR', "
        "'CONTROLFILE', 'SPFILE', 'ARCHIVELOG') and start_time > to_date(" +
        day + ", 'J') + ((" + since + " - " + day + "*86400)/86400);\nexit;";
    if (!platform::files().writeFileAtomically(path, text, 0600)) {
        SystemError failure;
        LOG_WARN("%s: failed to write %s (%s)", kMethod, path, failure);
        return 0;
    }
    std::string output;
    const int32_t status = runner.runSqlScript(argument, name, output, "");
    OracleUtil::deletefile(path);
    if (status != 0)
        return 0;
    uint64_t sum = 0;
    // Lines that do not begin with a number add 0, as does the blank row of an empty sum. The
    // script's numwidth of 18 matters here: at the default width a large sum is printed with an
    // exponent, and only the digits before the point would be read.
    for (const std::string& line : textLinesOf(output)) {
        const uint64_t value = leadingUnsigned(line);
        // The room left is compared before adding, so the sum stays at the largest value instead
        // of wrapping to a small one.
        sum = value > std::numeric_limits<uint64_t>::max() - sum ? std::numeric_limits<uint64_t>::max() : sum + value;
    }
    return sum;
}

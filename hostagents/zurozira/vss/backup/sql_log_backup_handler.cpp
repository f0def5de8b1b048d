/*
 * Runs one database's log backup as a task whose svc first cleans the log staging volume and then,
 * unless that failed or a stop was requested, backs up the log. The order matters, because the
 * clean-up settles beginPit_, from which the backup names the log window. The result and its
 * message are written at the end under resultLock_, while the flags and the byte count are atomics
 * that a poller can read meanwhile. Bad option values are kept apart in inputError_, so that svc
 * can report them in place of SQL Server's message.
 */
#include "hostagents/zurozira/vss/backup/sql_log_backup_handler.h"

#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/config_numbers.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/services/backup_service.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"

#include "rux/common/utils/string_utils.h"

#include <limits>

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// The consistency date of log model 1: "0x" (either case) and hexadecimal digits, else decimal. A leading 0 is
// decimal: read as octal it named another date and deleted the wrong log backups.
bool parseCutOff(const std::string& text, int64_t& value)
{
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        uint64_t number = 0;
        for (size_t at = 2; at < text.size(); ++at) {
            const char c = text[at];
            int digit = c >= '0' && c <= '9' ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
            // Tested before the shift: a number up to the signed 64-bit maximum shifted right by 4
            // can take one more digit and still fit the cast below. 0x1F goes from 1 to 1 << 4 |
            // 15 = 31.
            if (digit < 0 || number > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) >> 4))
                return false;
            number = number << 4 | static_cast<uint64_t>(digit);
        }
        value = static_cast<int64_t>(number);
        return true;
    }
    return parseDecimal(text, value);
}

} // namespace

SQLLogBackupHandler::SQLLogBackupHandler(BackupService* service, std::shared_ptr<SQLAppService> sqlService,
                                         std::shared_ptr<Application> application, const std::string& logRoot,
                                         const std::string& appOptions, const std::string& policyOptions,
                                         SessionContext* session, bool newStagingDisk)
    : service_(service), sqlService_(std::move(sqlService)), application_(std::move(application)),
      logRoot_(logRoot), appOptions_(appOptions), policyOptions_(policyOptions), session_(session),
      newStagingDisk_(newStagingDisk)
{
}

SQLLogBackupHandler::~SQLLogBackupHandler() = default;

int SQLLogBackupHandler::open(void*) { return activate(THR_NEW_LWP | THR_JOINABLE, 1, 0, ACE_DEFAULT_THREAD_PRIORITY); }

ExecutionResult SQLLogBackupHandler::getResult() const
{
    // svc writes the result from the task's own thread, so the copy is made under the lock.
    std::lock_guard<std::mutex> hold(resultLock_);
    return result_;
}

std::string SQLLogBackupHandler::getErrorMessage() const
{
    std::lock_guard<std::mutex> hold(resultLock_);
    return errorMessage_;
}

std::string SQLLogBackupHandler::getOption(const std::string& name) const
{
    std::string value;
    if (appOptions_.empty())
        return value;
    if (name == "password")
        getDecryptedOptionValue(appOptions_, name, value);
    else
        getOptionValue(appOptions_, name, value);
    return value;
}

std::string SQLLogBackupHandler::getPolicyOption(const std::string& name) const
{
    std::string value;
    if (!policyOptions_.empty())
        getOptionValue(policyOptions_, name, value);
    return value;
}

bool SQLLogBackupHandler::wholeNumberOption(const std::string& name, const std::string& text, int64_t& value)
{
    value = 0;
    if (text.empty())
        return true;
    if (parseDecimal(text, value) && value >= 0)
        return true;
    inputError_ = "Option " + name + " is not a whole number: " + text;
    LOG_WARN("SQLLogBackupHandler - %s\n", inputError_);
    return false;
}

int SQLLogBackupHandler::svc()
{
    if (!application_ || application_->getType() != VssWriterNames::kSqlServerWriter)
        return -1;
    SessionContext::SessionRegistration registration(session_);

    int code = cleanupLogStaging();
    // A stop that skips the backup leaves code at 0, so isLogBackedUp rather than the status tells
    // whether a log was written.
    if (code == 0 && !stopRequested_)
        code = backupDatabaseLog();

    // Taken only after the work, so that a poller does not wait out the clean-up and the backup.
    std::lock_guard<std::mutex> hold(resultLock_);
    if (code != 0) {
        // An input error replaces the -1 with kLogBackupError; another failure keeps its code and
        // takes its text from the SQL service.
        if (!inputError_.empty()) {
            result_.setErrorCode(kLogBackupError);
            errorMessage_ = inputError_;
        } else {
            result_.setErrorCode(code);
            errorMessage_ = sqlService_ ? sqlService_->getErrorMsg() : std::string();
        }
    } else {
        result_ = ExecutionResult(ExecutionResult::kStatusSuccess, 0);
    }
    return code;
}

// Model 2 and above derive the cut-off from the retention, model 1 takes it from a policy option,
// and other models clean nothing. A missing option returns 0, so the backup still runs; a
// malformed one returns -1 before anything is deleted, and the backup is skipped.
int SQLLogBackupHandler::cleanupLogStaging()
{
    const int32_t logModel = service_->getLogModel();
    int64_t cutOff = 0;
    if (logModel >= 2) {
        const std::string retention = getPolicyOption("logbackupretention");
        if (retention.empty())
            return 0;
        int64_t days = 0;
        if (!wholeNumberOption("logbackupretention", retention, days))
            return -1;
        // In 64 bits, and never before 1970: a wrapped product named a cut-off in the future and deleted every
        // log backup.
        const int64_t now = platform::unixSeconds();
        // Comparing with the whole days since 1970 first keeps the product at or below now. With
        // now at 1000000, which is 11 whole days, a retention of 7 gives 1000000 - 604800 =
        // 395200, and one of 12 gives 0.
        cutOff = days > now / kSecondsPerDay ? 0 : now - days * kSecondsPerDay;
    } else if (logModel == 1) {
        if (!equalsNoCase(getPolicyOption("cleanlogstaging"), "true"))
            return 0;
        const std::string date = getPolicyOption("cleanlogdbconsistencydate");
        if (date.empty()) {
            LOG_WARN("DB Consistency passed in empty\n");
            return 0;
        }
        if (!parseCutOff(date, cutOff)) {
            inputError_ = "Option cleanlogdbconsistencydate is not a whole number: " + date;
            LOG_WARN("SQLLogBackupHandler - %s\n", inputError_);
            return -1;
        }
    } else {
        return 0;
    }

    if (!sqlService_ || !sqlService_->cleanupLog(application_, logRoot_, cutOff, logModel, beginPit_)) {
        LOG_WARN("Failed to cleanup log folder. Aborting backup\n");
        return -1;
    }
    // With no begin known after the clean-up, the appliance's previous window supplies it. For a
    // previous window from 1000 to 2000, a new disk starts at 2000, as it lacks the earlier logs,
    // and a kept one at 1000. If that is 0 too, the begin of the previous database backup is used.
    if (logModel >= 2 && beginPit_ == 0) {
        beginPit_ = newStagingDisk_ ? service_->getPrevLogEndPit() : service_->getPrevLogBeginPit();
        if (beginPit_ == 0)
            beginPit_ = service_->getPrevDbBeginPit();
    }
    return 0;
}

int SQLLogBackupHandler::backupDatabaseLog()
{
    const std::string userName = getOption("username");
    const std::string password = getOption("password");
    const bool truncate = equalsNoCase(getOption("truncatelog"), "yes");
    const bool compress = equalsNoCase(getOption("compressdblog"), "true");
    int64_t bufferCount = 0;
    int64_t maxTransferSize = 0;
    // Both numbers are checked before the log backup is asked for, so a malformed one cannot reach
    // SQL Server; an absent one is passed on as 0.
    if (!wholeNumberOption("sqlbuffercount", getOption("sqlbuffercount"), bufferCount) ||
        !wholeNumberOption("sqlmaxtransfersize", getOption("sqlmaxtransfersize"), maxTransferSize))
        return -1;
    if (!sqlService_)
        return -1;

    // Read before the call, so the end of the window is not later than the start of the backup,
    // however long it runs.
    const uint64_t backupTime = static_cast<uint64_t>(platform::unixSeconds());
    uint64_t bytes = 0;
    const int answer = sqlService_->backupLogToLogVolume(application_, userName, password, truncate, std::string(),
                                                         logRoot_, compress, bytes, bufferCount, maxTransferSize);
    if (answer == SQLAppService::kLogBackupFailed) {
        LOG_WARN("Failed to backup transaction log for database %s\n", application_->getName());
        return -1;
    }
    // Any answer other than these two also returns 0, but leaves the byte count and the flag
    // alone. The bytes are stored before the flag, so a poller that sees the flag set here also
    // reads the matching count.
    if (answer == SQLAppService::kLogBackedUp) {
        logBytes_ = bytes;
        logBackedUp_ = true;
    }
    // Checked whether or not a log was written, and only ever raised here: a false answer does not
    // clear an earlier true.
    if (sqlService_->isLogTruncated())
        logTruncated_ = true;
    if (answer == SQLAppService::kLogBackedUp) {
        // The range is recorded only after a log was written, and only on an application of the
        // VSS kind. Model 1 passes 0 as the begin, whatever beginPit_ holds.
        if (auto vssApplication = std::dynamic_pointer_cast<VssApplication>(application_))
            vssApplication->setLogRange(service_->getLogModel() == 1 ? 0 : beginPit_, backupTime);
    }
    return 0;
}

/*
 * Supports staging syncs in which RMAN writes the copies: it keeps the job's lock file, judges
 * RMAN output and job status, rotates logs, and fills in the log sequences and time window of the
 * backup metadata. updateLogSequence runs the query, applyLogSequences stores the last sequence
 * per thread, and updateLogWindow then sets the times, which needs the Quorlin processor set
 * beforehand. The instance, RMAN options and backup metadata are shared with another syncer, so
 * writes to them here go under lockShared(). That mutex is not recursive: a caller already holding
 * it must not call these writers.
 */
#include "hostagents/zurozira/oracle/oracle_volume_syncer.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/files.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/plain_name.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/oracle/oracle_job_record.h"
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "hostagents/zurozira/oracle/rman_proxy.h"
#include "rux/common/utils/string_utils.h"

#include <chrono>
#include <ctime>
#include <sstream>
#include <stdexcept>

namespace {

constexpr uint64_t kSecondsPerDay = 86400;
// Used in two cases: when the option is past the bound, and when a V2 backup ends up with no
// usable day count.
constexpr uint64_t kDefaultRetentionDays = 7;
// A century: more is a wrong option (the stored "-1" among them), and days times 86,400 would wrap around.
constexpr uint64_t kMostRetentionDays = 36500;
// How far before the window's start a V2 log backup begins.
constexpr int64_t kLogWindowLeadSeconds = 840;

// The days of "logbackupretention": its digits, or 0 when it holds none or anything else. A "-" makes the count
// past any bound, as the processor stores "-1".
uint64_t oracleRetentionDays(const std::string& text, bool& outOfRange)
{
    outOfRange = false;
    // One leading sign is skipped; an empty text or a lone sign then leaves no digits and counts
    // as 0 days, in range.
    size_t at = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    if (at == text.size())
        return 0;
    uint64_t days = 0;
    for (; at < text.size(); ++at) {
        if (text[at] < '0' || text[at] > '9')
            return 0;
        days = days * 10 + static_cast<uint64_t>(text[at] - '0');
        // Checked after each digit, so days is at most 36500 before the next multiplication and
        // cannot overflow however long the text is. The check also comes before later characters
        // are read: "99999x" is out of range, while "12x" is simply 0.
        if (days > kMostRetentionDays) {
            outOfRange = true;
            return 0;
        }
    }
    // "-1" reaches this point with days 1 and is reported out of range; "-0" stays a plain 0.
    if (text[0] == '-' && days != 0)
        outOfRange = true;
    return outOfRange ? 0 : days;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t oracleDaysFromCivil(int64_t year, int64_t month, int64_t day)
{
    // Years are counted from March, so January and February belong to the year before and the leap
    // day falls at a year's end.
    year -= month <= 2 ? 1 : 0;
    // Division truncates toward zero, so negative years are shifted by 399 first to round down:
    // year -1 gives era -1, not 0.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    // Gives the day within the March-based year, from 0: April 1 gives (153 * 1 + 2) / 5 + 0 = 31,
    // the length of March.
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    // For 1970-01-01 the year becomes 1969, era 4, year of era 369 and day of year 306, so 584388
    // + 135080 - 719468 = 0.
    return era * 146097 + dayOfEra - 719468;
}

} // namespace

OracleVolumeSyncer::OracleVolumeSyncer(std::shared_ptr<VolumeSet> volumeSet, const SyncerVolumeMetadataMap& stagingEntry,
                                       const std::string& optionsText, std::shared_ptr<OracleInstance> instance,
                                       std::shared_ptr<RmanBackupOptions> rmanOptions,
                                       std::shared_ptr<OracleBackupMetadata> backupMetadata, SessionContext* session,
                                       const std::string& /*unused*/, const std::string& stagingMountPoint)
    : VolumeSyncer(std::move(volumeSet), stagingEntry, "", "", optionsText, session, false, stagingMountPoint, {}),
      instance_(std::move(instance)), rmanOptions_(std::move(rmanOptions)), backupMetadata_(std::move(backupMetadata))
{}

int32_t OracleVolumeSyncer::mountStagingVolume()
{
    // Without RMAN options the destination is taken as a mounted folder and the base class does
    // the work; unmountStagingVolume uses the same test, so the two stay paired.
    if (rmanOptions_ && rmanOptions_->asmDestination)
        return 0;
    return VolumeSyncer::mountStagingVolume();
}

int32_t OracleVolumeSyncer::unmountStagingVolume()
{
    if (rmanOptions_ && rmanOptions_->asmDestination)
        return 0;
    return VolumeSyncer::unmountStagingVolume();
}

std::string OracleVolumeSyncer::getRmanLockPath(const std::string& application, const std::string& job)
{
    return rmanLockPath(application, job);
}

std::string OracleVolumeSyncer::rmanLockPath(const std::string& application, const std::string& job)
{
    // The names come from the request: one that is not a plain name would put the lock (and its removal) anywhere.
    if (!isPlainName(application) || !isPlainName(job)) {
        LOG_WARN("OracleVolumeSyncer: no RMAN lock for application '%s' and job '%s': not plain names", application,
                 job);
        return "";
    }
    // ensureDirectory makes only one level, so the touch folder must come before the application's
    // folder. Since deleteRmanLock also gets its path here, a removal can create these folders
    // too.
    std::string folder = InstallationPaths::instance()->installDir + "\\touch";
    OracleUtil::ensureDirectory(folder);
    folder += "\\" + application;
    OracleUtil::ensureDirectory(folder);
    return folder + "\\" + job + "_rman.lock";
}

bool OracleVolumeSyncer::createRmanLock(const std::string& application, const std::string& job)
{
    // The path comes from the virtual getRmanLockPath, while deleteRmanLock uses the static
    // rmanLockPath. An override that changes the path would therefore make locks where the removal
    // does not look.
    const std::string path = getRmanLockPath(application, job);
    // Noted first: a lock the agent's next start cannot find would stay for good.
    if (!path.empty() && OracleJobRecord::noteLock(application, job))
        OracleUtil::touchFile(path);
    return false;
}

bool OracleVolumeSyncer::removeRmanLock(const std::string& application, const std::string& job)
{
    // The note is dropped only once the file is gone; after a failed deletion it stays, so the
    // lock can still be found through the job record.
    if (deleteRmanLock(application, job))
        OracleJobRecord::forgetLock(application, job);
    return false;
}

bool OracleVolumeSyncer::deleteRmanLock(const std::string& application, const std::string& job)
{
    const std::string path = rmanLockPath(application, job);
    if (path.empty())
        return false;
    // A lock that is already absent counts as removed, which lets removeRmanLock clear a note
    // whose file was never made.
    return !OracleUtil::fileExists(path) || platform::deleteFileW(platform::fromUtf8(path));
}

bool OracleVolumeSyncer::checkResultForError(const std::string& codes, const std::string& output)
{
    size_t start = 0;
    while (start <= codes.size()) {
        size_t end = codes.find(';', start);
        if (end == std::string::npos)
            end = codes.size();
        const std::string code = codes.substr(start, end - start);
        // Empty pieces, as in "A;;B" or an empty list, are skipped because an empty string is
        // found in any output. The match is a plain substring search, so "RMAN-06" also matches
        // "RMAN-06059".
        if (!code.empty() && output.find(code) != std::string::npos) {
            LOG_WARN("OracleVolumeSyncer: Check Result for Error found %s", output);
            return true;
        }
        start = end + 1;
    }
    return false;
}

bool OracleVolumeSyncer::checkRmanJobStatus(RMANProxy& proxy, const std::string& step, std::string& message)
{
    message.clear();
    std::string status;
    // False with a non-empty message means the status could not be read; false with an empty
    // message means no failure was found.
    if (proxy.getRmanStatus(status) != 0) {
        message += "Failed to get RMAN job status from database. ";
        return false;
    }
    if (status.find("FAILED") != std::string::npos || status.find("COMPLETED WITH ERRORS") != std::string::npos) {
        message = step + " FAILED.";
        return true;
    }
    // RMAN's output is consulted only for this status, so a job that merely completed with
    // warnings passes unless critical errors turn up there.
    if (status.find("COMPLETED WITH WARNINGS") != std::string::npos && proxy.hasRmanOutputErrorWarning()) {
        message = step + " Completed with critical errors ";
        return true;
    }
    return false;
}

void OracleVolumeSyncer::rotateLog(const std::string& path, uint32_t count, uint64_t maxBytes)
{
    platform::Files& files = platform::files();
    platform::FileStatus status;
    // The zero test also protects the loop below, where count - 1 would wrap around to a huge
    // unsigned number.
    if (count == 0 || !files.getStatus(path, status, false) || !status.isRegular || status.size < maxBytes)
        return;
    // Works from the oldest down so that each name is vacated before the next file moves into it.
    // With count 3: ".2" goes to ".3", ".1" to ".2", then the log itself to ".1"; with count 1 the
    // loop does not run.
    for (uint32_t i = count - 1; i >= 1; --i) {
        const std::string older = path + "." + std::to_string(i);
        platform::FileStatus olderStatus;
        if (files.getStatus(older, olderStatus, false))
            files.rename(older, path + "." + std::to_string(i + 1));
    }
    files.rename(path, path + ".1");
}

uint64_t OracleVolumeSyncer::currentUtcSeconds()
{
    const std::time_t now = std::chrono::system_clock::to_time_t(platform::clock().now());
    std::tm utc{};
    if (::gmtime_r(&now, &utc) == nullptr)
        throw std::runtime_error("could not convert calendar time to UTC time");
    // tm_year counts from 1900 and tm_mon from 0, hence the two corrections. 1970-01-02 01:00:00
    // gives 1 * 86400 + 3600 = 90000.
    const int64_t days = oracleDaysFromCivil(int64_t{utc.tm_year} + 1900, utc.tm_mon + 1, utc.tm_mday);
    const int64_t seconds = days * 86400 + utc.tm_hour * 3600 + utc.tm_min * 60 + utc.tm_sec;
    if (seconds < 0)
        throw std::runtime_error("could not convert calendar time to UTC time");
    return static_cast<uint64_t>(seconds);
}

void OracleVolumeSyncer::setArchiveCompletionTime(uint64_t milliseconds)
{
    const std::unique_lock<std::mutex> shared = lockShared();
    backupMetadata_->archiveCompletionTime = milliseconds;
}

void OracleVolumeSyncer::shareLogSequences()
{
    const std::unique_lock<std::mutex> shared = lockShared();
    // The entries are held through shared pointers, so both lists then refer to the same entries,
    // and a later change to one shows in both.
    instance_->logSequences = backupMetadata_->logSequences;
}

void OracleVolumeSyncer::setRmanTagIfUnset(const std::string& tag)
{
    // The test and the write share one lock, so when two syncers offer a tag the first one wins
    // and both use it.
    const std::unique_lock<std::mutex> shared = lockShared();
    if (rmanOptions_->tag.empty())
        rmanOptions_->tag = tag;
}

// Reads the output as whitespace-separated pairs of thread and last sequence: "1 120 2 98" sets
// endLSN to 120 for thread 1 and 98 for thread 2. The text is split before the lock is taken, to
// hold it only for the writes.
void OracleVolumeSyncer::applyLogSequences(bool queried, const std::string& output)
{
    std::vector<std::string> words;
    std::istringstream stream(output);
    for (std::string word; stream >> word;)
        words.push_back(word);
    const std::unique_lock<std::mutex> shared = lockShared();
    auto setLast = [this](const std::string& thread, const std::string& sequence) {
        // Only the first entry of the thread is changed; a thread without an entry is ignored, as
        // no entries are added here.
        for (const std::shared_ptr<LogSeq>& entry : backupMetadata_->logSequences) {
            if (entry && entry->thread == thread) {
                entry->endLSN = sequence;
                LOG_INFO("OracleVolumeSyncer.sycnFilset.updateLogSequence Thread# match: %s", thread);
                return;
            }
        }
    };
    if (!queried || words.empty()) {
        setLast("0", "0");
        return;
    }
    // A last word without a partner is dropped.
    for (size_t i = 0; i + 1 < words.size(); i += 2)
        setLast(words[i], words[i + 1]);
}

void OracleVolumeSyncer::updateLogSequence(RMANProxy& proxy)
{
    std::string output;
    // Queried before any lock is taken, so the other syncer is not held up while the database
    // answers.
    const bool queried = proxy.queryLogSequences(output) == 0;
    applyLogSequences(queried, output);
    updateLogWindow();
}

// Gives every log sequence the same window, ending now. A backup not of type "log" gets an empty
// window (begin equals end). A log backup begins at the previous point, or under V2 at now minus
// the retention and the lead: with now 1000000 and 7 days, 1000000 - 604800 - 840 = 394360.
void OracleVolumeSyncer::updateLogWindow()
{
    const std::string retentionText = getOption("logbackupretention");
    uint64_t retention = 0;
    if (!retentionText.empty()) {
        bool outOfRange = false;
        const uint64_t days = oracleRetentionDays(retentionText, outOfRange);
        if (outOfRange) {
            LOG_WARN("OracleVolumeSyncer.updateLogSequence: logbackupretention %s is past %llu days; %llu days are "
                     "used",
                     retentionText, static_cast<unsigned long long>(kMostRetentionDays),
                     static_cast<unsigned long long>(kDefaultRetentionDays));
            retention = kDefaultRetentionDays * kSecondsPerDay;
        } else {
            // A single character such as "0" passes without a warning; longer text that yields no
            // days, such as "abc", is logged. Both fall back to the default below.
            if (days == 0 && retentionText.size() > 1)
                LOG_WARN("OraclevolumeSyncer : Failed to get logretentiondays");
            retention = days * kSecondsPerDay;
        }
    }
    // Either option being present selects V2; without both, retention stays 0 and plays no part in
    // the window.
    const bool modelV2 = !getOption("compressdblog").empty() || !retentionText.empty();
    if (modelV2 && retention == 0) {
        LOG_INFO("OracleVolumeSyncer.updateLogSequence: using default retention value of 7");
        retention = kDefaultRetentionDays * kSecondsPerDay;
    }
    const std::string type = getOption("quorlintype");
    const bool logType = equalsNoCase(type, "log");
    LOG_INFO("OracleVolumeSyncer.updateLogSequence quorlintype=%s", type);
    LOG_INFO("OracleVolumeSyncer.updateLogSequence logModeV2SLA=%s", modelV2 ? "TRUE" : "FALSE");
    // Thrown before any time is written, but updateLogSequence has already stored the new
    // sequences by then, so the entries keep their former times beside them.
    if (!quorlinProcessor_)
        throw std::logic_error("OracleVolumeSyncer.updateLogSequence: no Quorlin processor");
    const QuorlinProcessor& processor = *quorlinProcessor_;
    LOG_INFO("OracleVolumeSyncer.updateLogSequence prevdbBeginPit=%llu prevdbEndPit=%llu prevlogBeginPit=%llu "
             "prevlogEndPit=%llu",
             static_cast<unsigned long long>(processor.getPrevDbBeginPit()),
             static_cast<unsigned long long>(processor.getPrevDbEndPit()),
             static_cast<unsigned long long>(processor.getPrevLogBeginPit()),
             static_cast<unsigned long long>(processor.getPrevLogEndPit()));

    const uint64_t now = currentUtcSeconds();
    // The first non-zero value wins: the previous log backup's begin, the previous database
    // backup's begin, then this sync's start time, which is 0 until it is set.
    const uint64_t previous = processor.getPrevLogBeginPit() != 0  ? processor.getPrevLogBeginPit()
                              : processor.getPrevDbBeginPit() != 0 ? processor.getPrevDbBeginPit()
                                                                   : syncStartTime_;
    // Zero only when the previous point lies exactly one retention before now; that point is then
    // kept, without the lead. Both an older and a newer one make a V2 log backup compute its begin
    // afresh.
    const int64_t gap = static_cast<int64_t>(now) - static_cast<int64_t>(previous) - static_cast<int64_t>(retention);
    uint64_t begin = previous;
    if (!logType)
        begin = now;
    else if (modelV2 && gap != 0)
        begin = static_cast<uint64_t>(static_cast<int64_t>(now) - static_cast<int64_t>(retention) -
                                      kLogWindowLeadSeconds);
    const std::unique_lock<std::mutex> shared = lockShared();
    for (const std::shared_ptr<LogSeq>& entry : backupMetadata_->logSequences) {
        if (!entry)
            continue;
        entry->beginPIT = begin;
        entry->endPIT = now;
        LOG_INFO("OracleVolumeSyncer.sycnFilset.updatePIT beginPit %llu", static_cast<unsigned long long>(begin));
        LOG_INFO("OracleVolumeSyncer.sycnFilset.updatePIT endPit %llu", static_cast<unsigned long long>(now));
    }
}

// Changes the end only; the begin set by updateLogWindow stays, so this belongs after
// updateLogSequence, which would overwrite the end with the current time.
void OracleVolumeSyncer::updatePIT(uint64_t endPit)
{
    const std::unique_lock<std::mutex> shared = lockShared();
    for (const std::shared_ptr<LogSeq>& entry : backupMetadata_->logSequences) {
        if (!entry)
            continue;
        entry->endPIT = endPit;
        LOG_INFO("OracleVolumeSyncer.sycnFilset.updatePIT using original endPit %llu",
                 static_cast<unsigned long long>(endPit));
    }
}

bool OracleVolumeSyncer::checkArchivelogBackup(RMANProxy& proxy)
{
    if (!ConnectorConfig::instance()->getBool(kConfigOracleArchivelogCheck))
        return true;
    // The pieces inside the folder: a bare folder name would also take in the pieces of a sibling folder whose name
    // begins with it.
    std::string prefix = archiveLogFolder_;
    // An empty folder stays empty instead of becoming a lone separator. With the separator,
    // "D:\logs\db1" no longer takes in pieces under "D:\logs\db10".
    if (!prefix.empty() && prefix.back() != '\\')
        prefix += '\\';
    // The first sequence range without a valid backup ends the check; with no entries at all the
    // answer is true.
    for (const std::shared_ptr<LogSeq>& entry : backupMetadata_->logSequences) {
        if (entry && !proxy.hasValidLogBackup(prefix, entry->thread, entry->beginLSN, entry->endLSN))
            return false;
    }
    return true;
}

int32_t OracleVolumeSyncer::updateLogSequenceGuarded(RMANProxy& proxy)
{
    // The call is virtual, so an override's exceptions are caught too, and the second handler
    // takes those not derived from std::exception. Whatever was stored before the throw is not
    // rolled back.
    try {
        updateLogSequence(proxy);
        return 0;
    } catch (const std::exception& error) {
        LOG_ERROR("OracleVolumeSyncer.updateLogSequence failed: %s", error.what());
    } catch (...) {
        LOG_ERROR("OracleVolumeSyncer.updateLogSequence failed");
    }
    return 5000;
}

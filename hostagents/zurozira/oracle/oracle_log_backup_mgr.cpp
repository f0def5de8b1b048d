/*
 * Prepares an archive-log backup: sizes its staging disk, checks that the database qualifies,
 * describes the one staging volume and records the current log sequences. The staging size is the
 * state these steps share: setStagingdiskSize sets it, isAppSupported refuses a size of 0 unless
 * an alternate log location exists, and identifyBackupTargets passes it to the volume and the
 * metadata, so the sizing has to come first. The arithmetic is kept apart in
 * computeLogStagingSize, which works on plain figures, while calculateStagingSize collects those
 * figures from the processor and the database.
 */
#include "hostagents/zurozira/oracle/oracle_log_backup_mgr.h"

#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/model/backup_staging_volume.h"
#include "hostagents/zurozira/model/backup_volume_set.h"
#include "hostagents/zurozira/model/backup_volume_set_factory.h"
#include "hostagents/zurozira/model/fileset_desc.h"
#include "hostagents/zurozira/model/physical_component.h"
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "hostagents/zurozira/oracle/rman_proxy.h"
#include "hostagents/zurozira/session/request_masking.h"
#include "rux/common/utils/string_utils.h"

#include <sstream>

namespace {

constexpr uint64_t kTenGibibytes = 10ull << 30;
constexpr const char* kArchiveLogSuffix = "_archivelog";
// Without a log backup retention the logs are sized for a week.
constexpr uint64_t kDefaultRetentionDays = 7;
constexpr uint64_t kDefaultBufferDays = 2;

// True when the result fits. The builtins store the wrapped value in `out` even on overflow, so
// `out` counts only after true; logSizeSum works the same way.
bool logSizeProduct(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
bool logSizeSum(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }

// Returns false in every case, so that a caller can log the step and fail in one return statement.
bool logSizeOverflow(const char* step)
{
    LOG_WARN("OracleLogBackupMgr::calculateStagingSize: the log staging size overflows at the %s", step);
    return false;
}

} // namespace

// Example: retention 14, buffer 0, history 10, average 4 GiB and no change rate. Retention counts
// as 15 days and the buffer as 2, so 17 days take 68 GiB. The 5 days without history add a quarter
// of 5 times 4 GiB, which is 5 GiB, and the 73 GiB are rounded up to 80 GiB.
bool computeLogStagingSize(const LogStagingFigures& figures, uint64_t& bytes)
{
    // One day is added to a configured retention. The largest 64-bit value would wrap to 0 there,
    // which the next check reports as an overflow.
    const uint64_t retention = figures.logBackupRetention != 0 ? figures.logBackupRetention + 1 : kDefaultRetentionDays;
    if (retention == 0)
        return logSizeOverflow("retention");
    const uint64_t history = figures.historyDays;
    uint64_t average = figures.dailyAverage;
    LOG_INFO("OracleBackupService:calculateStagingSize retention = %s, buffer = %s, history = %s, dailyAvg = %s, "
             "changeRate = %s",
             std::to_string(retention), std::to_string(figures.logSizeBuffer), std::to_string(history),
             std::to_string(average), std::to_string(figures.changeRate));
    const uint64_t buffer = figures.logSizeBuffer != 0 ? figures.logSizeBuffer : kDefaultBufferDays;
    if (figures.changeRate != 0) {
        uint64_t changed = 0;
        if (!logSizeProduct(figures.databaseSize, figures.changeRate, changed))
            return logSizeOverflow("change rate");
        // The change rate can only raise the average: a 500 GiB database at 3 percent gives 15 GiB
        // a day, which replaces a measured 4 GiB but not a measured 20 GiB.
        average = std::max(average, changed / 100);
    }
    uint64_t days = 0;
    uint64_t size = 0;
    if (!logSizeSum(retention, buffer, days) || !logSizeProduct(average, days, size))
        return logSizeOverflow("daily average");
    // A history of 0 days adds nothing here; only a history that is known and shorter than the
    // retention does.
    if (history != 0 && history < retention) {
        const uint64_t missing = retention - history;
        LOG_INFO("%s: Adding 25 percent buffer over dailyAvg while extrapolating daily average for %d days with "
                 "unavailable history",
                 "OracleLogBackupMgr::calculateStagingSize",
                 static_cast<int32_t>(std::min<uint64_t>(missing, INT32_MAX)));
        uint64_t extra = 0;
        if (!logSizeProduct(missing, average, extra) || !logSizeSum(size, extra / 4, size))
            return logSizeOverflow("history buffer");
    }
    uint64_t rounded = 0;
    // The result is strictly above the size: exactly 70 GiB becomes 80 GiB, and a size of 0 still
    // gives 10 GiB.
    if (!logSizeProduct(size / kTenGibibytes + 1, kTenGibibytes, rounded))
        return logSizeOverflow("round-up");
    LOG_INFO("OracleBackupService:calculateStagingSize [roundup] logStagingSize = %s", std::to_string(rounded));
    // Written only after the last check, so a failed computation leaves the caller's value alone.
    bytes = rounded;
    return true;
}

OracleLogBackupMgr::~OracleLogBackupMgr() = default;

int32_t OracleLogBackupMgr::isAppSupported(const std::string& name, const std::string& type, const std::string& options)
{
    LOG_INFO("OracleLogBackupMgr: check application supportability of %s with options %s ", name,
             maskRequestForLog(options));
    if (type != "Oracle") {
        LOG_INFO("OracleLogBackupMgr.isAppSupported: %s is not supported.", type);
        return 0;
    }
    const std::string alternate = getQuorlinProcessor()->getLogAlterLocation();
    LOG_INFO("OracleLogBackupMgr.isAppSupported: logstaging=%s, alterloc=%s", std::to_string(getStagingSize()),
             alternate);
    // Either one is enough: with an alternate location the logs need no staging disk, and a
    // staging size of 0 is then accepted.
    if (getStagingSize() == 0 && alternate.empty()) {
        LOG_INFO("OracleLogBackupMgr.isAppSupported: quorlin can not proceed without log staging disk for %s.", name);
        return 0;
    }
    std::string service;
    // The service name on the instance is replaced only by a non-empty option; otherwise it stays
    // as it was.
    if (OracleUtil::getOptionValue(options, "archivetnsservice", service) == 0 && !service.empty())
        getInstance()->setServiceName(service);
    if (rmanOptions_) {
        std::string compress;
        OracleUtil::getOptionValue(options, "compressdblog", compress);
        // Anything but "true", in any case, switches compression off, a missing option included,
        // since `compress` then stays empty.
        rmanOptions_->compressedBackupset = equalsNoCase(compress, "true");
        rmanOptions_->asmDestination = false;
    }
    return checkSupport("OracleLogBackupMgr", kErrorNoArchiveLogLog);
}

// Only a missing volume set ends this early. A component or volume step that fails is logged and
// the work goes on, so the returned code is that of the live volume group alone.
int32_t OracleLogBackupMgr::identifyBackupTargets(ExecutionResult&, ConfigFileTable)
{
    LOG_INFO("OracleLogBackupMgr.identifyBackupTargets: adding staging volume ");
    const std::shared_ptr<OracleInstance> instance = getInstance();
    const std::string alternate = getQuorlinProcessor()->getLogAlterLocation();
    auto fileset = std::make_shared<FilesetDesc>(alternate.empty() ? getInstallDir() : alternate, "*", true, true);
    auto volume = std::make_shared<BackupStagingVolume>();
    volume->setRequestedFsType(getStagingFsType());

    const std::string name = instance->getName() + kArchiveLogSuffix;
    auto component = std::make_shared<PhysicalComponent>(name, name, "", "", 0, 0, fileset);
    if (const int code = component->initialize(); code != 0)
        LOG_INFO("OracleLogBackupMgr.identifyBackupTargets: the volume of %s is not known, err %d", name, code);
    instance->addPhysicalComponent(component);

    volume->addProtectableEntity(instance);
    volume->initUuid(instance);
    if (const int code = volume->initFSProp(component); code != 0)
        LOG_WARN("OracleLogBackupMgr.identifyBackupTargets: no file-system properties for %s, err %d", name, code);
    if (const int code = volume->initialize(getStagingSize()); code != 0)
        LOG_WARN("OracleLogBackupMgr.identifyBackupTargets: sizing %s failed, err %d", name, code);
    volume->setDetailsUuid(name);
    volume->setStagingSize(getStagingSize());
    // The appliance makes the log staging disk as large as asked, not as large as the source volume.
    volume->setEnforceDiskSize(true);
    // The log volume syncer reports this metadata field as the reserved size once its sync is
    // done.
    getMetadata()->stagingDiskSize = getStagingSize();

    std::shared_ptr<BackupVolumeSet> volumeSet = makeBackupVolumeSet();
    if (!volumeSet)
        return fail(kErrorProtect, "No backup volume set can be made in this process");
    volumeSet->addStagingVolume(volume);
    volumeSet->setUuid(name);
    const int code = volumeSet->initializeLiveVolumeGroup();
    // The set is added whatever the code, so it is in the list even when the live group could not
    // be initialised.
    getVolumeSets().push_back(volumeSet);
    return code;
}

// Each thread's current sequence is noted as the beginning of its range, with the end at "0". The
// output "1 120", "2 98" on two lines gives the records 1/120 and 2/98.
int32_t OracleLogBackupMgr::prepareApplications(ExecutionResult&)
{
    LOG_INFO("OracleLogBackupMgr.prepareApplications start");
    std::string output;
    const int32_t code = makeRmanProxy()->queryLogSequences(output);
    const auto record = [this](const std::string& thread, const std::string& sequence) {
        auto logSeq = std::make_shared<LogSeq>();
        logSeq->thread = thread;
        logSeq->beginLSN = sequence;
        logSeq->endLSN = "0";
        getMetadata()->addLogSequence(std::move(logSeq));
    };
    if (code != 0 || output.empty()) {
        // The metadata gets a record even without an answer; the query's code is still returned,
        // so the caller sees the failure.
        record("0", "0");
    } else {
        // Thread and sequence pairs; a last thread without its sequence counts only when a line end follows it.
        std::istringstream words(output);
        for (;;) {
            std::string thread;
            if (!(words >> thread) || words.eof())
                break;
            std::string sequence;
            words >> sequence;
            record(thread, sequence);
            // The end of the text right after a sequence means that this pair was the last; it has
            // been recorded by then.
            if (words.eof())
                break;
        }
    }
    LOG_INFO("OracleLogBackupMgr.prepareApplications end");
    return code;
}

int32_t OracleLogBackupMgr::setStagingdiskSize(const std::string& options)
{
    readStagingFsType(options);
    // A size given by the user wins, and then neither needResize nor the database's history is
    // consulted. An option of 0 counts as not given.
    if (setStagingSizeFromOption(options, "logstagingdisksize") == 0 && getStagingSize() != 0) {
        LOG_INFO("OracleBackupService: setStagingdiskSize: using user defined size %s",
                 std::to_string(getStagingSize()));
        return 0;
    }
    uint64_t size = 0;
    const bool computed = needResize() ? getResizedStagingSize(options, size) : calculateStagingSize(options, size);
    if (!computed)
        return fail(kErrorProtect, "The log staging disk size of " + getInstance()->getName() +
                                       " cannot be computed: it does not fit in 64 bits");
    setStagingSize(size);
    LOG_INFO("OracleBackupService: setStagingdiskSize: using calculated size %s", std::to_string(size));
    return 0;
}

bool OracleLogBackupMgr::calculateStagingSize(const std::string&, uint64_t& bytes)
{
    const std::shared_ptr<QuorlinProcessor> quorlin = getQuorlinProcessor();
    const std::shared_ptr<OracleInstance> instance = getInstance();
    LogStagingFigures figures;
    figures.logBackupRetention = quorlin->getLogBackupRetention();
    figures.logSizeBuffer = quorlin->getLogSizeBuffer();
    figures.changeRate = quorlin->getChangeRate();
    figures.historyDays = instance->queryArchiveHistoryDays();
    // Has to follow the same rule as computeLogStagingSize, or the average would be taken over
    // other days than the size is computed for.
    const uint64_t retention = figures.logBackupRetention != 0 ? figures.logBackupRetention + 1 : kDefaultRetentionDays;
    const bool shortHistory = figures.historyDays != 0 && figures.historyDays < retention;
    // With less history than retention the average is asked for the days that exist: with 10 of 15
    // days held, it is asked for 10. computeLogStagingSize then makes up for the missing 5.
    figures.dailyAverage = instance->queryArchiveSizeForRetention(shortHistory ? figures.historyDays : retention);
    figures.databaseSize = instance->allocatedSize;
    return computeLogStagingSize(figures, bytes);
}

// The computed size comes on top of the present disk rather than replacing it: 80 GiB existing and
// 40 GiB computed ask for 120 GiB. `bytes` is to be used only after true.
bool OracleLogBackupMgr::getResizedStagingSize(const std::string& options, uint64_t& bytes)
{
    uint64_t computed = 0;
    if (!calculateStagingSize(options, computed))
        return false;
    if (!logSizeSum(getMetadata()->existingLogStagingSize, computed, bytes))
        return logSizeOverflow("resize");
    return true;
}

bool OracleLogBackupMgr::needResize()
{
    LOG_INFO("%s", "OracleLogBackupMgr::needResize");
    const std::shared_ptr<QuorlinProcessor> quorlin = getQuorlinProcessor();
    // The end of the previous log backup counts first; the end of the previous database backup
    // stands in when there is none.
    const uint64_t endPoint =
        quorlin->getPrevLogEndPit() != 0 ? quorlin->getPrevLogEndPit() : quorlin->getPrevDbEndPit();
    const std::shared_ptr<OracleBackupMetadata> metadata = getMetadata();
    // Without an earlier backup or an existing staging disk there is nothing to enlarge, and the
    // size is computed afresh.
    if (endPoint == 0 || !metadata || metadata->existingLogStagingSize == 0)
        return false;
    const uint64_t available = metadata->availableLogStagingSize;
    const uint64_t expected = getInstance()->queryArchiveSize(OracleUtil::formatTime(std::to_string(endPoint)));
    LOG_INFO("%s availableSpace-%llu, expectedArchive-%llu", "OracleLogBackupMgr::needResize", available, expected);
    return expected > available;
}

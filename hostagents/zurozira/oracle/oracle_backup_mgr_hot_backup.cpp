/*
 * Records the log sequences of a backup and takes an in-band protected database out of hot-backup
 * mode. unfreezeInBand runs its steps in a fixed order and stops at the first failure: touch
 * folder, end of the mode, the syncer's log sequences, parameter file, control file. The steps
 * share the instance, rmanOptions_ and metadata_, so init must have succeeded before. Failures
 * pass through fail, which leaves the error text beside the code.
 */
#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/common/plain_name.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/oracle/oracle_backup_mgr.h"
#include "hostagents/zurozira/oracle/oracle_hot_backup_record.h"
#include "hostagents/zurozira/oracle/oracle_quorlin_processor.h"
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "hostagents/zurozira/oracle/oracle_volume_syncer.h"
#include "hostagents/zurozira/oracle/rman_proxy.h"

#include <chrono>
#include <sstream>
#include <vector>

namespace {

constexpr int32_t kHotBackupInternalError = 5000;
constexpr int32_t kErrorParameterFileBackup = 5551;
constexpr int32_t kErrorControlfileTrace = 5633;

// Only the start of the range is known at this point, so the end is the text "0".
std::shared_ptr<LogSeq> hotBackupLogSeq(const std::string& thread, const std::string& sequence)
{
    auto entry = std::make_shared<LogSeq>();
    entry->thread = thread;
    entry->beginLSN = sequence;
    entry->endLSN = "0";
    return entry;
}

} // namespace

int32_t OracleBackupMgr::recordLogSequences(RMANProxy& proxy, bool placeholder)
{
    std::string output;
    const int32_t code = proxy.queryLogSequences(output);
    std::vector<std::string> words;
    std::istringstream stream(output);
    // Splitting on white space makes line breaks and column padding in the query's output
    // irrelevant.
    for (std::string word; stream >> word;)
        words.push_back(word);
    // The output of a failed query is not parsed, because its words could be error text rather
    // than thread and sequence pairs.
    if (code != 0 || words.empty()) {
        if (placeholder)
            metadata_->addLogSequence(hotBackupLogSeq("0", "0"));
    } else {
        // "1 120 2 98" gives thread 1 from 120 and thread 2 from 98. An unpaired last word is
        // dropped: five words make two entries.
        for (size_t i = 0; i + 1 < words.size(); i += 2)
            metadata_->addLogSequence(hotBackupLogSeq(words[i], words[i + 1]));
    }
    // Checked after the placeholder was added, so the metadata has its entry even when the caller
    // gets an error. An empty answer with code 0 is no failure.
    if (code != 0) {
        LOG_WARN("OracleBackupMgr.prepareApplications: failed to get the log sequences of %s (%d): %s",
                 instance_->getName(), code, output);
        return fail(code, "Failed to get the log sequences of " + instance_->getName() + ": " + output);
    }
    return 0;
}

int32_t OracleBackupMgr::makeTouchFolder(std::string& folder)
{
    const std::string application = instance_->getName();
    // The name comes from the request: one that is not a plain name would put the folder anywhere.
    if (!isPlainName(application)) {
        LOG_WARN("OracleBackupMgr.unfreezeApplications: no touch folder for '%s': not a plain name", application);
        return fail(kHotBackupInternalError, "The application name " + application + " is not a plain name");
    }
    folder = getInstallDir() + "\\touch";
    // The first pass appends nothing and makes the touch folder, the second appends the
    // application, so the parent exists before its child: "C:\app\touch", then "C:\app\touch\db1".
    // After a failure the caller's string holds the path that could not be made.
    for (const std::string& next : {std::string(), "\\" + application}) {
        folder += next;
        if (!OracleUtil::ensureDirectory(folder)) {
            LOG_WARN("OracleBackupMgr.unfreezeApplications: could not create the folder %s", folder);
            return fail(kHotBackupInternalError, "Could not create the folder " + folder);
        }
    }
    return 0;
}

int32_t OracleBackupMgr::updateSyncerLogSequences(RMANProxy& proxy)
{
    // The cast gives null both without a syncer and for a syncer of another type; either way the
    // answer is 0 and the unfreeze goes on.
    const auto syncer = std::dynamic_pointer_cast<OracleVolumeSyncer>(getVolumeSyncer());
    if (!syncer) {
        LOG_WARN("OracleBackupMgr.unfreezeApplications: no Oracle syncer for %s: the log sequences stay as prepared",
                 instance_->getName());
        return 0;
    }
    // A processor the syncer already has is kept; otherwise it gets the manager's own, or null
    // when that is not an Oracle one.
    if (!syncer->getQuorlinProcessor())
        syncer->setQuorlinProcessor(std::dynamic_pointer_cast<OracleQuorlinProcessor>(getQuorlinProcessor()));
    // A time before 1970 counts as 0 here; the syncer's own update fails on it.
    const int64_t now = platform::unixSeconds();
    // Set before the update, which depends on it. Without the clamp a negative time would turn
    // into a huge unsigned one.
    syncer->setSyncStartTime(now > 0 ? static_cast<uint64_t>(now) : 0);
    if (syncer->updateLogSequenceGuarded(proxy) != 0)
        return fail(kHotBackupInternalError, "Failed to update the log sequences of " + instance_->getName());
    // The list is replaced, not extended, and its entries stay shared with the syncer's metadata.
    // Without metadata the instance keeps its old list.
    if (const std::shared_ptr<OracleBackupMetadata> piece = syncer->getBackupMetadata())
        instance_->logSequences = piece->logSequences;
    return 0;
}

int32_t OracleBackupMgr::unfreezeInBand()
{
    const std::string name = instance_->getName();
    LOG_INFO("OracleBackupMgr.unfreezeApplications: start for INBAND protected database %s", name);
    if (instance_->isAsmInstance) {
        rmanOptions_->asmDestination = true;
        setAsmInbandUnfrozen(true);
        // The metadata is marked as a child backup only when the instance names at least one disk
        // group; further groups just add a log line.
        for (const std::string& diskgroup : instance_->diskgroupNames) {
            LOG_INFO("OracleBackupMgr.unfreezeApplications: instance %s is using %s ", name, diskgroup);
            metadata_->childBackup = true;
        }
    }
    std::string folder;
    if (const int32_t code = makeTouchFolder(folder); code != 0)
        return code;
    // The options get the folder only once it exists, and before the proxy that runs the commands
    // is made.
    rmanOptions_->destination = folder;
    rmanOptions_->inbandUnfreeze = true;

    const std::unique_ptr<RMANProxy> proxy = makeRmanProxy();
    std::string output;
    if (const int32_t code = proxy->endHotBackup(output); code != 0) {
        LOG_INFO("OracleBackupMgr.unfreezeApplications: failed to take instance %s out of hot backup mode with %s ",
                 name, output);
        return fail(code, "Failed to end hot backup mode: " + output);
    }
    // Removed only after the mode has really ended; on the failure above the record stays. From
    // here on a failing step leaves the database already out of hot-backup mode.
    OracleHotBackupRecord::remove(name);
    if (const int32_t code = updateSyncerLogSequences(*proxy); code != 0)
        return code;
    // SQL*Plus ends with 0 after a failed statement: its error is in the output.
    if (const int32_t code = proxy->createPfileBackup(output); code != 0 || output.find("ORA-") != std::string::npos) {
        // The logged code can be 0 here, when only the output told of the error.
        LOG_INFO("OracleBackupMgr: backup parameter file failed with exit code %d ", code);
        return fail(kErrorParameterFileBackup, "Failed to backup parameter file: " + output);
    }
    if (const int32_t code = proxy->backupControlfileToTrace(output); code != 0) {
        LOG_INFO("OracleBackupMgr: backup control file to trace failed with exit code %d ", code);
        return fail(kErrorControlfileTrace, "Failed to backup controlfile to trace: " + output);
    }
    return 0;
}

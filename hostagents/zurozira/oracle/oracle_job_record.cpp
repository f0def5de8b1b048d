/*
 * Keeps, for each database, a record of the credential files and RMAN locks its jobs have made, so
 * that a start after the agent ended mid-job can undo them. The job-side functions read the whole
 * record, alter its list of key and value pairs and write it back under one process-wide lock.
 * endLeftBehind walks the records at start-up, undoes each entry by its key and writes back the
 * ones it could not undo.
 */
#include "hostagents/zurozira/oracle/oracle_job_record.h"

#include "hostagents/zurozira/common/record_files.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "hostagents/zurozira/oracle/oracle_volume_syncer.h"

#include <algorithm>
#include <mutex>

namespace {

constexpr const char* kJobRecordFolder = "oracle_job";
constexpr const char* kJobRecordSelf = "OracleJobRecord";
// This key and the lock key are stored in the records themselves: after a rename, undoLeftThing
// would no longer know the entries of an earlier run and would keep them.
constexpr const char* kJobCredentials = "credentials";
constexpr const char* kJobLock = "lock";

// The syncers of one job note what they make from threads of their own.
std::mutex& jobRecordLock()
{
    static std::mutex lock;
    return lock;
}

// A pair that is already noted counts as success without a write, so a repeated note adds no
// second entry.
bool noteInJobRecord(const std::string& application, const std::string& key, const std::string& value)
{
    // Held from the read to the write: two threads noting at once could otherwise each write back
    // a list that lacks the other's entry.
    const std::lock_guard<std::mutex> held(jobRecordLock());
    RecordFiles::Fields fields;
    RecordFiles::read(kJobRecordFolder, application, fields);
    const std::pair<std::string, std::string> entry(key, value);
    if (std::find(fields.begin(), fields.end(), entry) != fields.end())
        return true;
    fields.push_back(entry);
    return RecordFiles::write(kJobRecordSelf, kJobRecordFolder, application, fields);
}

void forgetInJobRecord(const std::string& application, const std::string& key, const std::string& value)
{
    const std::lock_guard<std::mutex> held(jobRecordLock());
    RecordFiles::Fields fields;
    if (!RecordFiles::read(kJobRecordFolder, application, fields))
        return;
    const std::pair<std::string, std::string> entry(key, value);
    // std::remove only moves the kept entries forward and returns their new end; an end that has
    // not moved means the pair was not recorded, and the write is spared.
    const auto kept = std::remove(fields.begin(), fields.end(), entry);
    if (kept == fields.end())
        return;
    fields.erase(kept, fields.end());
    RecordFiles::write(kJobRecordSelf, kJobRecordFolder, application, fields);
}

// True lets endLeftBehind drop the entry; false keeps it for another start.
bool undoLeftThing(const std::string& application, const std::string& key, const std::string& value)
{
    if (key == kJobLock) {
        if (OracleVolumeSyncer::deleteRmanLock(application, value))
            return true;
        LOG_WARN("%s: the RMAN lock of job %s of %s stays; the next start tries again", kJobRecordSelf, value,
                 application);
        return false;
    }
    if (key == kJobCredentials)
        return OracleUtil::removeCredentialFile(application, value);
    LOG_WARN("%s: the record of %s names '%s', which this agent does not know; it stays", kJobRecordSelf, application,
             key);
    return false;
}

// Called only for entries undoLeftThing has undone, so a key other than the lock's can only be the
// credentials'.
const char* leftThingUndone(const std::string& key)
{
    return key == kJobLock ? "removed the RMAN lock of job" : "removed the credential file";
}

} // namespace

namespace OracleJobRecord {

bool storeCredentials(const std::string& password, const std::string& application, const std::string& kind)
{
    // If the note succeeds but the file cannot be written, the note stays, and the next start
    // tries to remove a file of that kind.
    return noteInJobRecord(application, kJobCredentials, kind) &&
           OracleUtil::storeCredentialFile(password, application, kind);
}

void removeCredentials(const std::string& application, const std::string& kind)
{
    // The entry goes only after the file has gone; a failed removal leaves it for the next start.
    if (OracleUtil::removeCredentialFile(application, kind))
        forgetInJobRecord(application, kJobCredentials, kind);
}

bool noteLock(const std::string& application, const std::string& job)
{
    return noteInJobRecord(application, kJobLock, job);
}

void forgetLock(const std::string& application, const std::string& job)
{
    forgetInJobRecord(application, kJobLock, job);
}

void endLeftBehind()
{
    // The record lock is not held here between read and write, so a note made meanwhile could be
    // overwritten.
    for (const std::string& application : RecordFiles::names(kJobRecordFolder)) {
        RecordFiles::Fields fields;
        if (!RecordFiles::read(kJobRecordFolder, application, fields))
            continue;
        RecordFiles::Fields left;
        for (const auto& [key, value] : fields) {
            if (!undoLeftThing(application, key, value)) {
                left.emplace_back(key, value);
                continue;
            }
            LOG_INFO("%s: %s %s of %s, left by a job of an earlier run that ended with the agent", kJobRecordSelf,
                     leftThingUndone(key), value, application);
        }
        RecordFiles::write(kJobRecordSelf, kJobRecordFolder, application, left);
    }
}

} // namespace OracleJobRecord

/*
 * Replaces SQL Server's log backup, replay, clean-up and availability group work with answers held
 * in public fields, which a test fills in before the calls come. A database's name picks its
 * answer, and a failing answer also sets the service's error message. Calls that would change
 * something append their arguments to a Record owned by the test, whether or not they then fail.
 * Log backups onto a log volume create real .trn files named by the platform clock, and cleanupLog
 * finds its candidates by that same naming. Those two calls may run on several threads and lock
 * the record; the other recording calls do not.
 */
#pragma once
// A SQL Server service for tests: answers each database's log backup as the test says, records every call with
// its values, and gathers the files the test lists.
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/clock.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/model/managed_entity.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sqlserver_testing {

// The answer fields are public and read without a lock, so they must be set before a task thread
// starts calling the service.
class FakeSqlAppService : public SQLAppService {
public:
    // One backupLog call. A backupApplicationLog call lands here too, with both flags false and
    // both sizes 0.
    struct LogBackup {
        std::string database;
        std::string userName;
        std::string password;
        bool truncate;
        std::string target;
        bool retryAfterFullBackup;
        bool compress;
        int bufferCount;
        int maxTransferSize;
    };
    struct VolumeLogBackup {
        std::string database;
        std::string userName;
        std::string password;
        bool truncate;
        // Holds the call's target when that is not empty, and its log root otherwise; the .trn
        // file itself goes below the log root in both cases.
        std::string logRoot;
        bool compress;
        int64_t bufferCount;
        int64_t maxTransferSize;
        // When the backup began and ended, on the steady clock (tasks run on threads of their own).
        std::chrono::steady_clock::time_point started;
        // Read while the entry is built, after backupDuration has passed but before the .trn file
        // is written. Two backups ran side by side when each one's start lies before the other's
        // end.
        std::chrono::steady_clock::time_point ended;
    };
    struct LogReplay {
        std::string database;
        std::string userName;
        std::string password;
        std::vector<std::string> logVolumes;
        int64_t consistencyPointTime;
        int64_t recoveryTime;
        std::string timeZone;
        bool isdst;
        bool recover;
        // Each mounted database's name with the names of the backed-up ones it stands for.
        std::map<std::string, std::vector<std::string>> databaseMap;
    };
    struct Cleanup {
        std::string database;
        std::string logRoot;
        int64_t cutOff;
        int32_t logModel;
    };
    // Entries stand in the order they were added. For parallel log-volume backups that is the
    // order in which they finished waiting and got the lock, not the order in which they started.
    struct Record {
        std::vector<LogBackup> logBackups;
        std::vector<VolumeLogBackup> volumeLogBackups;
        std::vector<Cleanup> cleanups;
        std::vector<LogReplay> replays;
        // The names of each addOrRemoveAvailabilityGroupDatabase call, "+" (add) or "-" first.
        std::vector<std::string> availabilityGroupCalls;
        int gatherCalls = 0;
    };

    // The record outlives the service, which the service under test owns.
    explicit FakeSqlAppService(Record& record) : SQLAppService(nullptr, nullptr), record_(record) {}

    // A database named here answers its value; every other one kLogBackedUp. A failure sets failureMessage.
    std::map<std::string, int> answers;
    // Used only for the answer kLogBackupFailed; any other answer leaves the error message as it
    // was.
    std::string failureMessage = "Log backup of the database failed";
    std::vector<std::string> gatheredFiles;
    // Log backups onto the log volume: the answers above (kNothingToBackUp too); a backed-up log is written as a
    // real "<db>_<ms>.trn" file of logSize bytes, ms the clock's time.
    uint64_t logSize = 8192;
    // The service reports a truncated log only when this is set, the call asked for truncation and
    // the backup succeeded.
    bool truncatesLog = false;
    // cleanupLog fails with cleanupFailure when set; onCleanup runs first (a test stops the task there).
    std::string cleanupFailure;
    // Called after the clean-up is recorded and the lock released, and before any file is looked
    // at, so it runs even when cleanupFailure is set.
    std::function<void()> onCleanup;
    // Databases in the SIMPLE recovery model, and the files of each database (none when not named).
    std::vector<std::string> simpleDatabases;
    std::map<std::string, std::vector<std::string>> databaseFiles;
    // How long each log backup onto the log volume takes.
    std::chrono::milliseconds backupDuration{0};
    // Log replays: a database named here fails with replayFailure; mountedNames gives the name each backed-up
    // database has on the mounted image (a database not named is not found there); the availability-group call
    // answers availabilityGroupAnswer.
    std::vector<std::string> failingReplays;
    std::string replayFailure = "RESTORE LOG failed";
    std::map<std::string, std::string> mountedNames;
    int availabilityGroupAnswer = 0;

    bool isLogBackupSupported(const std::shared_ptr<Application>& application, const std::string&,
                              const std::string&) override
    {
        return std::find(simpleDatabases.begin(), simpleDatabases.end(), application->getName()) ==
               simpleDatabases.end();
    }
    // Appends to what the caller already has. A database listed with no files still answers true;
    // one that is not listed answers false and leaves the list alone.
    bool getFileListForApplication(const std::shared_ptr<Application>& application, const std::string&,
                                   std::vector<std::string>& files, bool) override
    {
        auto found = databaseFiles.find(application->getName());
        if (found == databaseFiles.end())
            return false;
        files.insert(files.end(), found->second.begin(), found->second.end());
        return true;
    }

    // Records the call before choosing the answer, so failed backups are in the record too. It
    // takes no lock, so calls must not overlap.
    int backupLog(const std::shared_ptr<ManagedEntity>& application, const std::string& userName,
                  const std::string& password, bool truncate, const std::string& target, bool retryAfterFullBackup,
                  bool compress, int bufferCount, int maxTransferSize) override
    {
        record_.logBackups.push_back({application->getName(), userName, password, truncate, target,
                                      retryAfterFullBackup, compress, bufferCount, maxTransferSize});
        auto found = answers.find(application->getName());
        const int answer = found == answers.end() ? kLogBackedUp : found->second;
        if (answer == kLogBackupFailed)
            setErrorMsg(failureMessage);
        return answer;
    }
    // An empty list of gathered files counts as failure: -1, though the call is still counted.
    int gatherAppLogs(std::vector<std::string>& files) override
    {
        ++record_.gatherCalls;
        files.insert(files.end(), gatheredFiles.begin(), gatheredFiles.end());
        return gatheredFiles.empty() ? -1 : 0;
    }

    // Waits, records, looks up the answer and, only for kLogBackedUp, writes the file and reports
    // its size. A file that cannot be created or written turns the answer into kLogBackupFailed.
    int backupLogToLogVolume(const std::shared_ptr<Application>& application, const std::string& userName,
                             const std::string& password, bool truncate, const std::string& target,
                             const std::string& logRoot, bool compress, uint64_t& logBytes, int64_t bufferCount,
                             int64_t maxTransferSize) override
    {
        const auto started = std::chrono::steady_clock::now();
        // The wait comes before the lock is taken; waiting under the lock would make parallel
        // backups run one after another.
        if (backupDuration.count() > 0)
            std::this_thread::sleep_for(backupDuration);
        {
            std::lock_guard<std::mutex> hold(recordLock_);
            record_.volumeLogBackups.push_back({application->getName(), userName, password, truncate,
                                                target.empty() ? logRoot : target, compress, bufferCount,
                                                maxTransferSize, started, std::chrono::steady_clock::now()});
        }
        auto found = answers.find(application->getName());
        const int answer = found == answers.end() ? kLogBackedUp : found->second;
        if (answer == kLogBackupFailed)
            setErrorMsg(failureMessage);
        // Leaves before a file is made, so a failed or empty backup puts nothing on the volume and
        // logBytes keeps the caller's value.
        if (answer != kLogBackedUp)
            return answer;
        // The time comes from the platform clock, not the steady clock used above, so a test that
        // sets the clock decides the file names. At 1700000000.5 seconds the database Sales gets
        // "Sales_1700000000500.trn".
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            platform::clock().now().time_since_epoch())
                            .count();
        const std::wstring path = within(logRoot, application->getName() + "_" + std::to_string(ms) + ".trn");
        // CREATE_NEW refuses a name that exists, so two backups of one database within the same
        // millisecond of the clock make the second one fail.
        platform::HANDLE file = platform::createFileW(path, platform::GENERIC_WRITE, 0, platform::CREATE_NEW, 0);
        if (file == platform::INVALID_HANDLE_VALUE) {
            setErrorMsg("Cannot create " + platform::toUtf8(path));
            return kLogBackupFailed;
        }
        const std::string block(logSize, 'L');
        uint32_t written = 0;
        // The length is passed as 32 bits, so logSize has to stay below 4 GiB for the size check
        // that follows to succeed.
        const bool ok = platform::writeFile(file, block.data(), static_cast<uint32_t>(block.size()), &written);
        // Closed before the result is judged, so the handle does not leak on failure; a partly
        // written file stays on the volume.
        platform::closeHandle(file);
        if (!ok || written != block.size()) {
            setErrorMsg("Cannot write " + platform::toUtf8(path));
            return kLogBackupFailed;
        }
        logBytes = logSize;
        if (truncate && truncatesLog)
            setLogTruncated(true);
        return kLogBackedUp;
    }

    // As the real one promises: only "<db>_<ms>.trn" files directly below logRoot, by their time.
    bool cleanupLog(const std::shared_ptr<Application>& application, const std::string& logRoot, int64_t cutOff,
                    int32_t logModel, uint64_t& beginPit) override
    {
        {
            std::lock_guard<std::mutex> hold(recordLock_);
            record_.cleanups.push_back({application->getName(), logRoot, cutOff, logModel});
        }
        // The lock's block has ended by now, so the callback may take as long as it likes without
        // holding up other tasks' records.
        if (onCleanup)
            onCleanup();
        if (!cleanupFailure.empty()) {
            setErrorMsg(cleanupFailure);
            return false;
        }
        const std::string prefix = application->getName() + "_";
        // Sorted by time, which makes the last entry the newest expired backup and the deletion
        // below run from the oldest.
        std::map<uint64_t, std::wstring> expired; // ms -> path
        platform::FindData data;
        // When the search cannot start, for instance because no .trn file matches, there is
        // nothing to delete and the call still succeeds.
        platform::HANDLE search = platform::findFirstFileExW(within(logRoot, "*.trn"), data, false);
        if (search != platform::INVALID_HANDLE_VALUE) {
            do {
                const std::string name = platform::toUtf8(data.name);
                // The 4 is the length of ".trn", and at least one character must stand between
                // prefix and extension: for Sales, "Sales_.trn" is skipped and "Sales_5.trn" goes
                // on. The continue jumps to the loop's condition, so the search still advances.
                if ((data.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) || name.size() <= prefix.size() + 4 ||
                    name.compare(0, prefix.size(), prefix) != 0)
                    continue;
                const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
                // Keeps apart databases whose names begin alike: for Sales, "Sales_EU_1700.trn"
                // leaves "EU_1700", which is not all digits, and the file is passed over.
                if (digits.find_first_not_of("0123456789") != std::string::npos)
                    continue;
                const uint64_t ms = std::stoull(digits);
                // Compares whole seconds, and a file exactly at the cut-off stays. With a cut-off
                // of 1700000000, 1699999999999 ms expires and 1700000000000 ms does not.
                if (static_cast<int64_t>(ms / 1000) < cutOff)
                    expired[ms] = within(logRoot, name);
            } while (platform::findNextFileW(search, data));
            platform::findClose(search);
        }
        // From log model 2 on, the newest expired backup is kept and its time, in seconds, becomes
        // beginPit. With 1000000 and 2000000 ms expired, beginPit is 2000 and only the first file
        // is deleted. In other cases beginPit is not touched.
        if (logModel >= 2 && !expired.empty()) {
            beginPit = expired.rbegin()->first / 1000;
            expired.erase(std::prev(expired.end()));
        }
        // Stops at the first file that cannot be deleted: older ones are already gone, newer ones
        // remain.
        for (const auto& entry : expired) {
            if (!platform::deleteFileW(entry.second)) {
                setErrorMsg("Cannot delete " + platform::toUtf8(entry.second));
                return false;
            }
        }
        return true;
    }

    // The post-snapshot log backup: as backupLog, with no retry and no options.
    int backupApplicationLog(const std::shared_ptr<Application>& application, const std::string& userName,
                             const std::string& password, bool truncate, const std::string& target) override
    {
        const int answer = backupLog(application, userName, password, truncate, target, false, false, 0, 0);
        // backupLog does not report truncation itself, so it is done here.
        if (answer == kLogBackedUp && truncate && truncatesLog)
            setLogTruncated(true);
        return answer;
    }

    // Records the replay before checking failingReplays, so a test can also read the arguments of
    // a replay that fails.
    bool restoreLogs(const std::shared_ptr<Application>& application, const std::string& userName,
                     const std::string& password, const std::vector<std::string>& logVolumes,
                     int64_t consistencyPointTime, int64_t recoveryTime, const std::string& timeZone, bool isdst,
                     bool recover, const RolledForwardMap& databaseMap) override
    {
        // Reduces the map of shared objects to names, which can be compared by value. A mounted
        // database with no backed-up ones gets no entry.
        std::map<std::string, std::vector<std::string>> names;
        for (const auto& [mounted, backedUp] : databaseMap)
            for (const std::shared_ptr<Application>& database : backedUp)
                names[mounted->getName()].push_back(database->getName());
        record_.replays.push_back({application->getName(), userName, password, logVolumes, consistencyPointTime,
                                   recoveryTime, timeZone, isdst, recover, names});
        if (std::find(failingReplays.begin(), failingReplays.end(), application->getName()) != failingReplays.end()) {
            setErrorMsg(replayFailure);
            return false;
        }
        return true;
    }

    // Gives each database found a new Application with the mounted name and the original's type,
    // returned in the list and also entered in the map under the backed-up object. Databases
    // without a mounted name are in neither.
    ApplicationList getMountedApplications(const ApplicationList& applications, const NameValueCollection&,
                                           MountedApplicationMap& mountedApplications, bool) override
    {
        ApplicationList mounted;
        for (const std::shared_ptr<Application>& application : applications) {
            auto name = mountedNames.find(application->getName());
            if (name == mountedNames.end())
                continue;
            auto made = std::make_shared<Application>(name->second, name->second, application->getType(),
                                                      application->getType(), "");
            mounted.push_back(made);
            mountedApplications[application] = made;
        }
        return mounted;
    }

    int addOrRemoveAvailabilityGroupDatabase(const ApplicationList& applications, bool add) override
    {
        // Builds one line per call: adding Sales and HR gives "+ Sales HR", and an empty list
        // gives just the sign.
        std::string call = add ? "+" : "-";
        for (const std::shared_ptr<Application>& application : applications)
            call += " " + application->getName();
        record_.availabilityGroupCalls.push_back(call);
        if (availabilityGroupAnswer != 0)
            setErrorMsg("The availability group refused the databases");
        return availabilityGroupAnswer;
    }

private:
    // Puts exactly one backslash between folder and name when the folder lacks one, so "C:\Logs"
    // and "C:\Logs\" give the same path. An empty folder gives the bare name.
    static std::wstring within(const std::string& folder, const std::string& name)
    {
        std::string path = folder;
        if (!path.empty() && path.back() != '\\')
            path += '\\';
        return platform::fromUtf8(path + name);
    }

    Record& record_;
    // Guards volumeLogBackups and cleanups only.
    std::mutex recordLock_;
};

} // namespace sqlserver_testing

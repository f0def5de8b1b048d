#pragma once
// Catalog scans of a host's disks for the appliance: "catalog-file-scan" requests start a job, poll its state and
// fetch its results, each on a session of its own. A job runs the agent program as a scanfs child process on a
// thread of its own, writing the catalog index file and the report into the job's folder below tmpdata; the results
// wait there until fetched, or until no request has named the job for ten minutes, and the folder goes with the job
// (JobFolder: a scan that ended with the agent leaves it to the next start).
#include "hostagents/zurozira/session/job_folder.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class MevEngineMessenger;
class XmlCommand;

class CatalogFileScanner {
public:
    enum ScanState : int32_t {
        kUninitialized = 0,
        kRunning = 1,
        kFailed = 2,
        kSucceeded = 3,
        kNonexistent = 4, // in replies only: no job of the name
    };
    static constexpr int32_t kInvalidRequest = 5650;
    static constexpr int32_t kScanFailed = 5651;
    static constexpr int32_t kResultsUnavailable = 5662;
    // How long finished results wait for a request naming their job, and how often that is looked at.
    static constexpr int64_t kRetentionSeconds = 600;
    static constexpr int64_t kRetentionCheckMs = 15000;
    // The longest a scan may run.
    static constexpr int kScanTimeLimitSeconds = 21600;

    static CatalogFileScanner& instance();

    // One request: exactly one reply on the messenger (after a successful "get", the two result files follow it).
    // 0, or the failed send's result or the refusal's code.
    int handleRequest(const std::string& request, MevEngineMessenger* messenger);

private:
    struct ScanJob {
        ScanState state = kUninitialized;
        std::string jobName;
        std::vector<std::string> disks;
        std::thread worker; // detached when the entry goes, so it never needs joining
        std::string indexPath;
        std::string reportPath;
        std::string errorText;
        int64_t lastAccess = 0; // seconds since 1970
        std::unique_ptr<JobFolder> folder;
    };

    CatalogFileScanner() = default;

    int startScan(XmlCommand& request, MevEngineMessenger* messenger, const std::string& jobName);
    int getScanStatus(MevEngineMessenger* messenger, const std::string& jobName);
    int getScanResults(MevEngineMessenger* messenger, const std::string& jobName);
    void runScan(const std::string& jobName, int64_t maxSizeMb);
    // Waits out the results' retention; ends when the entry is gone. Called and returning with lock held.
    void keepResults(std::unique_lock<std::mutex>& lock, const std::string& jobName);
    // Detaches the job's thread and forgets the job (with mutex_ held).
    void erase(std::map<std::string, ScanJob>::iterator job);

    std::mutex mutex_;
    std::map<std::string, ScanJob> jobs_;
};

// The name a state has in replies ("Running", ... or "<invalid n>").
std::string scanStateName(int32_t state);

// SHA-1 of a file as lower-case hexadecimal; empty when it cannot be computed.
std::string fileSha1Hex(const std::string& path);

// Makes the job dispatcher hand "catalog-file-scan" requests to the scanner.
void registerCatalogFileScanner();

#pragma once
// How large the log staging disk of a SQL Server log-backup job must be. The appliance keeps the disk between jobs
// and asks again when a job creates its log staging volume and when a job failed on a full disk: the first size is
// an estimate from the databases' data sizes, a daily change rate and the retention; a disk that held a whole
// retention period and stayed mostly empty shrinks; a disk that filled grows, by how early it filled.
//
// Sizes are bytes, times seconds since 1970. An option that must be a whole number and is not fails the sizing
// with kSizingError and a message naming it, rather than guessing a size.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Application;
class SQLAppService;

class LogStagingDiskSizer {
public:
    static constexpr int32_t kSizingError = 5131;
    static constexpr uint64_t kSizeQuantum = 10ull << 30;

    // What the appliance said of the previous log staging disk and the log window it holds.
    struct PreviousDisk {
        uint64_t diskSize = 0;
        uint64_t freeSpace = 0;
        uint64_t logBeginPit = 0;
        uint64_t logEndPit = 0;
    };
    // A database of the job with the options of its request item.
    struct Database {
        std::shared_ptr<Application> application;
        std::string appOptions;
    };

    // sqlService may be empty (no SQL Server service: every database then needs 0 bytes); mountPoint is the log
    // staging volume's, where the log backups of earlier jobs are.
    LogStagingDiskSizer(std::shared_ptr<SQLAppService> sqlService, std::vector<Database> databases,
                        std::string policyOptions, PreviousDisk previous, std::string mountPoint);
    virtual ~LogStagingDiskSizer() = default;

    // Each false with error() set when an option is not a whole number or a size does not fit in 64 bits.
    // Bytes of log to hold for one database.
    bool computeLogSizeForApplication(const Database& database, uint64_t& bytes);
    // The size of a new log staging volume (the option "logstagingdisksize" absent).
    bool computeInitialLogStagingDiskSize(uint64_t& bytes);
    // The size after a job failed on a full disk.
    bool recomputeLogStagingDiskSize(uint64_t& bytes);
    // How much, in percent, a disk that filled before a whole retention period was on it must grow.
    virtual bool computeLogResizePercent(uint64_t& percent);
    // Every file below the folder, recursively, whose extension (".trn") equals the given one ignoring case; the
    // list is emptied first and gets full paths.
    virtual void findFiles(const std::string& folder, std::vector<std::string>& files, const std::string& extension);
    // The bytes a file occupies on disk; false when it cannot be read.
    virtual bool fileSpecSize(const std::string& path, uint64_t& bytes);

    uint64_t getComputedLogStagingDiskSize() const { return computed_; }
    const std::string& error() const { return error_; }

private:
    // The option as a non-negative decimal number; present false (value untouched) when absent or empty.
    bool number(const std::string& options, const std::string& name, bool& present, uint64_t& value);
    bool sumOfDatabases(uint64_t& total);
    bool retentionThreshold(uint64_t& threshold);
    bool fail(const std::string& message);

    std::shared_ptr<SQLAppService> sqlService_;
    std::vector<Database> databases_;
    std::string policyOptions_;
    PreviousDisk previous_;
    std::string mountPoint_;
    uint64_t computed_ = 0;
    std::string error_;
};

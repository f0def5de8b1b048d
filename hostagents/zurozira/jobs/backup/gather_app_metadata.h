#pragma once
// The last state that talks to the appliance: after "backup-finish" was accepted it collects the job's
// configuration files from every service and volume set and the services' statistics, answers with the
// "backup-finish" reply around the backup's catalog, announcing each file with its length and checksum, and then
// streams the files, one message each. It waits for no answer: its phase is done or failed when execute returns.
//
// The services add their files from their own threads: each fills a table of its own, and the tables are merged in
// service order once every service has finished (the first file of a name is kept, a later one closed). Every file
// collected stays open until the state goes with its controller.
#include "hostagents/platform/handle.h"
#include "hostagents/zurozira/jobs/backup/backup_state.h"
#include "hostagents/zurozira/jobs/backup/records/config_file_table.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

class GatherAppMetadata : public BackupState {
public:
    // After each streamed file, so that the appliance has taken one file before the next arrives.
    static constexpr int kPauseAfterFileMs = 5000;
    static constexpr int kStatisticCount = 64;

    explicit GatherAppMetadata(BackupController& controller);
    // Closes every file collected.
    ~GatherAppMetadata() override;

    // Collects, replies and streams; phase done, or failed with the collection's code, else the reply's.
    ExecutionResult execute() override;

    // Fills the configuration files and the statistics; 0 or the first failure's code.
    virtual int SaveAppMetadata();
    // The "backup-finish" reply for the code, then (after a good reply) the announced files. 0; the catalog's or
    // the reply's error code (no file sent); or 1 when a file could not be sent.
    virtual int sendXmlResponse(int code);
    // The job's consistency time as "%Y-%m-%d %H:%M:%S".
    virtual std::string formatConsistencyTime();
    // The size of the file behind the handle; -1 for the invalid handle or when it cannot be read.
    virtual int getFileSize(platform::HANDLE handle, uint64_t& size);
    // The configuration-file checksum of the whole file, read from its start in pieces; the size's failure, or -1
    // when the file cannot be read whole.
    virtual int getFileCheckSum(platform::HANDLE handle, uint32_t& checksum);

    const ConfigFileTable& configFiles() const { return configFiles_; }
    const uint64_t* statistics() const { return statistics_; }

private:
    // Adds the reported counters of every service.
    void addServiceStatistics();
    // Builds the full reply's text, announcing the files it will stream; the catalog's code when it fails.
    int buildFullReply(std::string& text);
    // Streams the announced files in order; 0, or 1 at the first that cannot be sized or sent.
    int streamFiles();

    ConfigFileTable configFiles_;
    // One table per service call, kept with the state: a call queued before another service refused goes on
    // writing into its table after the collection gave up.
    std::deque<ConfigFileTable> serviceFiles_;
    std::vector<platform::HANDLE> filesToSend_;
    uint64_t statistics_[kStatisticCount] = {};
};

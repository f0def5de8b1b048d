#pragma once
// The reader of a job's log-management options ("quorlin" and its companions in the policy option list): whether
// log management is on, which logs it covers, and the size of the log staging disk. Only what the VSS services ask
// is read so far; the Oracle log jobs grow it.
#include <cstdint>
#include <string>

class QuorlinProcessor {
public:
    explicit QuorlinProcessor(const std::string& options) : options_(options) {}

    // Reads the option list. Always 0: a missing option keeps its default.
    int initialize();
    // The option "quorlin" is exactly "true".
    bool isEnabled() const { return enabled_; }
    // The option "quorlintype" as written ("db", "log", ...); empty when absent.
    const std::string& getType() const { return type_; }
    // "logstagingdisksize" GiB in bytes; 0 when absent or not a whole number.
    uint64_t getLogStagingDiskSize() const { return logStagingDiskSize_; }

private:
    std::string options_;
    bool enabled_ = false;
    std::string type_;
    uint64_t logStagingDiskSize_ = 0;
};

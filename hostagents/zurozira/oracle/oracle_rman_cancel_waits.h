#pragma once
// The backup jobs whose clean-up waits for the RMAN sessions that their cancel left running (up to RMAN's grace
// after the cancel, then they are killed). Such a job keeps its application's entry, so a second backup of the
// database is refused meanwhile: its answer says what the older job waits for, not that it still runs.
#include <string>

namespace OracleRmanCancelWaits {

// The job waits while it is in scope.
class Waiting {
public:
    explicit Waiting(const std::string& job);
    ~Waiting();
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

private:
    std::string job_;
};

bool isWaiting(const std::string& job);

} // namespace OracleRmanCancelWaits

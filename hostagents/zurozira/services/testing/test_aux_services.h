#pragma once
// Log-truncation and pre-flight services for tests: each call answers what the test scripted (a code, whether logs
// were truncated, the connector's messages and disk records) and is recorded with what it was given and the code it
// gave. A script may also make the entry operation refuse the call, as a full queue would.
#include "hostagents/zurozira/services/preflight_check_service.h"
#include "hostagents/zurozira/services/truncate_app_logs_service.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ManagedEntity;

namespace services_testing {

// One call a service ran: the options it was given (for a pre-flight check, its type too) and the code it answered.
struct AuxCall {
    int checkType = -1;
    std::string options;
    int code = 0;
};

// Shared by the test and the service (which the job frees). The scripted fields are set before the job starts.
class AuxScript {
public:
    int code = 0;
    // Log truncation: whether this connector truncated any log.
    bool truncated = false;
    // The error and warning texts the service holds from its creation.
    std::string errorMessage;
    std::string warningMessage;
    // Pre-flight: the check's result message and the disk records it finds.
    std::string resultMessage;
    std::vector<std::shared_ptr<ManagedEntity>> diskRecords;
    // The entry operation refuses the call (5042) instead of queueing it.
    bool refuseQueue = false;
    // A service whose thread never reports that it runs, or that never reports that it closed.
    std::atomic<bool> neverRuns{false};
    std::atomic<bool> holdOpen{false};

    void record(const AuxCall& call);
    std::vector<AuxCall> calls() const;
    // The options each truncation service was given before it started, in order of creation.
    void recordPolicyOptions(const std::string& options);
    std::vector<std::string> policyOptions() const;

private:
    mutable std::mutex lock_;
    std::vector<AuxCall> calls_;
    std::vector<std::string> policyOptions_;
};

class TestTruncateAppLogsService : public TruncateAppLogsService {
public:
    TestTruncateAppLogsService(ServiceProvider* provider, SessionContext* session, std::shared_ptr<AuxScript> script);

    int start() override;
    int truncateAppLogs(const ACE_Future<ExecutionContext>& started) override;
    int truncateAppLogs_Impl(ExecutionResult& result) override;
    bool isRunning() const override;
    bool isClosed() const override;

private:
    std::shared_ptr<AuxScript> script_;
};

class TestPreflightCheckService : public PreflightCheckService {
public:
    TestPreflightCheckService(ServiceProvider* provider, SessionContext* session, std::shared_ptr<AuxScript> script);

    int preflightCheck(const ACE_Future<ExecutionContext>& started, int checkType, const char* options) override;
    int preCheck_Impl(ExecutionResult& result, int checkType, const char* options) override;
    bool isRunning() const override;
    bool isClosed() const override;

private:
    std::shared_ptr<AuxScript> script_;
};

} // namespace services_testing

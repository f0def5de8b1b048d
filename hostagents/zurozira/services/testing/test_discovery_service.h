#pragma once
// A discovery service for tests: each discovery call answers what the test scripted (a code, applications, the
// connector's own message) and is recorded with what it was asked and the code it gave.
#include "hostagents/zurozira/services/discovery_service.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class Application;

namespace services_testing {

// Shared by the test and the service (which the job frees), so the test scripts it before the job and reads it
// after. The scripted fields are set before the job starts and only read by the service thread.
class DiscoveryScript {
public:
    struct Call {
        bool instance = false; // the discovery of one named instance, else the full one
        int depth = 0;
        std::string name;
        std::string type;
        std::string path;
        std::string options;
        int code = 0;
    };

    // What each call answers; the applications and texts are stored whatever the code.
    int code = 0;
    std::vector<std::shared_ptr<Application>> applications;
    // The connector's own message (its host-specific message), set by each call; the error and warning texts the
    // service holds from its creation.
    std::string discoveryText;
    std::string errorMessage;
    std::string warningMessage;
    // A service whose thread never reports that it runs, or that never reports that it closed.
    std::atomic<bool> neverRuns{false};
    std::atomic<bool> holdOpen{false};

    void record(const Call& call);
    std::vector<Call> calls() const;

private:
    mutable std::mutex lock_;
    std::vector<Call> calls_;
};

class TestDiscoveryService : public DiscoveryService {
public:
    TestDiscoveryService(ServiceProvider* provider, SessionContext* session, std::shared_ptr<DiscoveryScript> script);

    int doDiscovery_Impl(ExecutionResult& result, int deepDiscovery, const std::string& instanceName,
                         const std::string& instanceType, const std::string& instanceText,
                         const char* options) override;
    int doDiscovery_Impl(ExecutionResult& result, int deepDiscovery, const char* options) override;
    bool isRunning() const override;
    bool isClosed() const override;

private:
    int answer(DiscoveryScript::Call call);

    std::shared_ptr<DiscoveryScript> script_;
};

} // namespace services_testing

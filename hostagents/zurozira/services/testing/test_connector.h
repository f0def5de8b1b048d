#pragma once
// A connector for tests: supports discovery, whose service runs the steps a test queues on it, restore, whose
// services are TestRestoreServices, and, once offered, log truncation and pre-flight checks that answer a script.
#include "hostagents/zurozira/services/provider_managed_service.h"
#include "hostagents/zurozira/services/service_provider.h"
#include "hostagents/zurozira/services/testing/test_aux_services.h"
#include "hostagents/zurozira/services/testing/test_discovery_service.h"
#include "hostagents/zurozira/services/testing/test_restore_service.h"
#include "hostagents/zurozira/session/execution_context.h"

#include <ace/Future.h>
#include <ace/OS_NS_sys_time.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace services_testing {

// A job service whose one entry operation queues any step.
class StepService : public ProviderManagedService {
public:
    using Step = std::function<int(ExecutionResult& result)>;

    StepService(ServiceProvider* provider, SessionContext* session);

    std::string getServiceType() const override;
    // Queues the step; 0, or 5042 when the service refuses it (its futures are then never set).
    int runStep(const ACE_Future<ExecutionContext>& started, Step step);
};

class TestConnector : public ServiceProvider {
public:
    // Called with each new restore service and its number (from 0) before the job uses it; a test scripts it here.
    using OnRestoreService = std::function<void(TestRestoreService& service, int number)>;

    TestConnector();

    bool supportsApplication(const std::string& applicationName) override;
    bool supportsServiceType(unsigned type) override;
    // A TestDiscoveryService of the script given to offerDiscovery; -1 before that.
    int createDiscoveryService(DiscoveryService** service, SessionContext* session) override;
    // The test service stands for the other families: these give -1, createStepService makes it.
    int createBackupService(BackupService** service, SessionContext* session) override;
    int createStepService(StepService** service, SessionContext* session);

    // Log-truncation and pre-flight services of the script given to offerTruncation or offerPreflight (each
    // supported from then on); -1 before that.
    int createTruncateAppLogsService(TruncateAppLogsService** service, SessionContext* session) override;
    int createPreflightCheckService(PreflightCheckService** service, SessionContext* session) override;
    void offerTruncation(std::shared_ptr<AuxScript> script) { truncationScript_ = std::move(script); }
    void offerPreflight(std::shared_ptr<AuxScript> script) { preflightScript_ = std::move(script); }

    // The discovery services made from now on answer and record through the script.
    void offerDiscovery(std::shared_ptr<DiscoveryScript> script) { discoveryScript_ = std::move(script); }

    // A TestRestoreService of this connector, handed to the hook first; -1 when restore is not offered or the
    // connector was told to refuse.
    int createRestoreService(RestoreService** service, SessionContext* session) override;
    void offerRestore(bool offer) { offersRestore_ = offer; }
    void refuseRestoreService(bool refuse) { refuseRestore_ = refuse; }
    void onRestoreService(OnRestoreService hook) { onRestoreService_ = std::move(hook); }
    // The restore services made so far (owned by the job that asked for them).
    std::vector<TestRestoreService*> restoreServices() const;

private:
    std::shared_ptr<DiscoveryScript> discoveryScript_;
    std::shared_ptr<AuxScript> truncationScript_;
    std::shared_ptr<AuxScript> preflightScript_;
    bool offersRestore_ = true;
    bool refuseRestore_ = false;
    OnRestoreService onRestoreService_;
    mutable std::mutex lock_;
    std::vector<TestRestoreService*> restoreServices_;
};

// The factory of a static-service descriptor for a test's own service object class; the repository deletes the
// object through the deleter it hands back.
inline void deleteServiceObject(void* object) { delete static_cast<ACE_Service_Object*>(object); }
template <typename T>
ACE_Service_Object* makeServiceObject(ACE_Service_Object_Exterminator* deleter)
{
    if (deleter)
        *deleter = &deleteServiceObject;
    return new T;
}

// Polls a condition that another thread makes true, every pollMs, with a generous limit; whether it came true.
template <typename Condition>
bool eventually(Condition condition, int pollMs = 5)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
    return true;
}

// Waits (up to the limit) for a future and takes its value; whether it came.
template <typename T>
bool waitFor(ACE_Future<T>& future, T& value, int seconds = 30)
{
    ACE_Time_Value until = ACE_OS::gettimeofday() + ACE_Time_Value(seconds);
    return future.get(value, &until) == 0;
}

// Starts the service and waits until its thread runs; whether it came to run.
bool startService(BaseService& service);
// Stops the service and waits until its thread has ended; whether it ended.
bool stopService(BaseService& service);
// Waits for both futures of a queued call and gives its result; an unset result when either never came.
ExecutionResult finishedResult(ACE_Future<ExecutionContext>& started);

} // namespace services_testing

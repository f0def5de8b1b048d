// A job request carried from the appliance's link through a connector's service thread to its reply: how a job
// subsystem plugs into the dispatcher and the connectors.
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/services/service_provider_manager.h"
#include "hostagents/zurozira/services/testing/test_connector.h"
#include "hostagents/zurozira/session/async_event_completion_callback.h"
#include "hostagents/zurozira/session/base_agent_controller.h"
#include "hostagents/zurozira/session/base_agent_state.h"
#include "hostagents/zurozira/session/dispatch_registry.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/queued_call.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/session/testing/challenge_test_host.h"
#include "hostagents/zurozira/session/testing/socket_session.h"

#include <ace/Service_Config.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <vector>

namespace {

using services_testing::StepService;
using services_testing::TestConnector;

ACE_Static_Svc_Descriptor testConnectorDescriptor = {"TestProvider", ACE_Service_Type::SERVICE_OBJECT,
                                                     &services_testing::makeServiceObject<TestConnector>, 3, 1};

// The one step of the test job: queues a call on each service and waits for their results.
class QueueOnServicesState : public BaseAgentState {
public:
    QueueOnServicesState(BaseAgentController& controller, std::vector<StepService*> services, std::string& reply,
                         std::string request)
        : BaseAgentState(controller), services_(std::move(services)), reply_(reply), request_(std::move(request))
    {}
    ExecutionResult newResult() override { return ExecutionResult(); }
    ExecutionResult execute() override
    {
        StartedSet started;
        for (StepService* service : services_) {
            queueAsyncCall(started, "StepService::runStep", [&](ACE_Future<ExecutionContext>& future) {
                return service->runStep(future, [this](ExecutionResult&) {
                    reply_ += "<discover-reply of=\"" + std::to_string(request_.size()) + "\"/>";
                    return 0;
                });
            });
        }
        ExecutionResult result;
        result.setErrorCode(waitForAsyncEvents(started, true, true, true));
        return result;
    }

private:
    std::vector<StepService*> services_;
    std::string& reply_;
    std::string request_;
};

// A discovery job as a job subsystem builds it: it asks every connector that supports discovery for a service,
// starts them and waits until they run; its state queues the calls and waits for them; it replies with what they
// gave, then stops the services, waits until they have ended and deletes them.
class QueuedCallController : public BaseAgentController {
public:
    using BaseAgentController::BaseAgentController;

protected:
    int parseRequest(const std::string& request) override
    {
        request_ = request;
        return 0;
    }
    void executeCurrentPhase() override
    {
        if (phase_ != 1)
            return;
        std::vector<ServiceProvider*> providers = ServiceProviderManager::instance()->getProviders();
        std::vector<StepService*> services;
        for (ServiceProvider* provider : providers) {
            auto* connector = dynamic_cast<TestConnector*>(provider);
            StepService* service = nullptr;
            if (!connector || !provider->supportsServiceType(kServiceTypeDiscovery) ||
                connector->createStepService(&service, &getSession()) != 0)
                continue;
            if (service->start() != 0) {
                delete service;
                continue;
            }
            services_testing::eventually([&] { return service->isRunning(); }, 10);
            services.push_back(service);
        }
        std::string reply;
        QueueOnServicesState state(*this, services, reply, request_);
        ExecutionResult result = state.execute();
        if (result.isSuccess())
            getSession().getMessenger()->rsend(reply);
        for (StepService* service : services) {
            service->stop();
            services_testing::eventually([&] { return service->isClosed(); }, 10);
            delete service;
        }
        finish(result);
    }
    void moveToNextPhase() override { ++phase_; }

private:
    std::string request_;
    int phase_ = 0;
};

TEST(QueuedCallSessionTest, ARequestTravelsThroughAQueuedCallToItsReply)
{
    session_testing::ChallengeTestHost host;
    host.setConfig(kConfigLinkMode, "plain-text");
    host.setConfig(kConfigChallengeClient, "false");
    ASSERT_EQ(ACE_Service_Config::process_directive(testConnectorDescriptor), 0);
    // Every host has its Windows folder; the disk manager makes its mount folder in it.
    std::filesystem::create_directories(std::filesystem::path(host.root()) / "drives" / "C" / "Windows");
    ASSERT_EQ(ServiceProviderManager::instance()->init(""), 0);
    DispatchRegistry::instance().registerController(
        "discover", [](SessionContext& session) { return std::make_unique<QueuedCallController>(session); });

    {
        session_testing::SocketSession link;
        link.startDispatcher();
        const std::string request = "<discover jobname=\"d1\"/>";
        link.sendRequest(request);
        EXPECT_TRUE(link.pumpUntilDone(30000));
        EXPECT_EQ(link.readReply(), "<discover-reply of=\"" + std::to_string(request.size()) + "\"/>");
    }
    DispatchRegistry::instance().clear();
    ServiceProviderManager::instance()->fini();
}

} // namespace

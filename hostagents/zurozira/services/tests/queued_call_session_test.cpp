// A job request carried from the appliance's link through a connector's service thread to its reply: how a job
// subsystem plugs into the dispatcher and the connectors.
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/services/service_provider_manager.h"
#include "hostagents/zurozira/services/testing/test_connector.h"
#include "hostagents/zurozira/session/base_controller.h"
#include "hostagents/zurozira/session/dispatch_registry.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/session/testing/challenge_test_host.h"
#include "hostagents/zurozira/session/testing/socket_session.h"

#include <ace/Event_Handler.h>
#include <ace/Reactor.h>
#include <ace/Service_Config.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using services_testing::StepService;
using services_testing::TestConnector;

ACE_Static_Svc_Descriptor testConnectorDescriptor = {"TestProvider", ACE_Service_Type::SERVICE_OBJECT,
                                                     &services_testing::makeServiceObject<TestConnector>, 3, 1};

// A discovery job as a job subsystem would build it: on the session thread it asks every connector that supports
// discovery for a service, starts them, queues one call on each, waits for the results, replies with them, and
// stops and deletes the services before it ends the session.
class QueuedCallController : public BaseController, public ACE_Event_Handler {
public:
    explicit QueuedCallController(SessionContext& session) : session_(session) {}

    int init(const std::string& request) override
    {
        request_ = request;
        return 0;
    }
    int start(void*, void*, void*) override { return session_.getJobReactor()->notify(this) == -1 ? 5000 : 0; }

    int handle_exception(ACE_HANDLE) override
    {
        std::vector<ServiceProvider*> providers = ServiceProviderManager::instance()->getProviders();
        std::vector<StepService*> services;
        for (ServiceProvider* provider : providers) {
            auto* connector = dynamic_cast<TestConnector*>(provider);
            StepService* service = nullptr;
            if (!connector || !provider->supportsServiceType(kServiceTypeDiscovery) ||
                connector->createStepService(&service, &session_) != 0)
                continue;
            if (service->start() != 0) {
                delete service;
                continue;
            }
            services.push_back(service);
        }
        std::string reply;
        for (StepService* service : services) {
            services_testing::eventually([&] { return service->isRunning(); }, 10);
            ACE_Future<ExecutionContext> started;
            const std::string request = request_;
            if (service->runStep(started, [request](ExecutionResult& result) {
                    result.setMessage("<discover-reply of=\"" + std::to_string(request.size()) + "\"/>");
                    return 0;
                }) != 0)
                continue;
            ExecutionContext context;
            ExecutionResult result;
            if (services_testing::waitFor(started, context) &&
                services_testing::waitFor(context.getEvent()->getFuture(), result) && result.isSuccess())
                reply += result.getMessage();
        }
        session_.getMessenger()->rsend(reply);
        for (StepService* service : services) {
            service->stop();
            services_testing::eventually([&] { return service->isClosed(); }, 10);
            delete service;
        }
        session_.endSession();
        return 0;
    }

private:
    SessionContext& session_;
    std::string request_;
};

TEST(QueuedCallSessionTest, ARequestTravelsThroughAQueuedCallToItsReply)
{
    session_testing::ChallengeTestHost host;
    host.setConfig(kConfigLinkMode, "plain-text");
    host.setConfig(kConfigChallengeClient, "false");
    ASSERT_EQ(ACE_Service_Config::process_directive(testConnectorDescriptor), 0);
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

#pragma once
// Runs one auxiliary job to its end on a scripted appliance link, as the dispatcher would (init, then start), and
// gives every ordinary message the agent sent meanwhile, in order, and whether it closed the link after them.
#include "hostagents/zurozira/jobs/backup/testing/backup_job_host.h"

#include <string>
#include <vector>

class BaseController;
class ServiceProvider;
class SessionContext;

namespace aux_testing {

constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

struct JobRun {
    int initCode = 0;
    // The job's end was reached (the controller finished and its session ended).
    bool ended = false;
    std::vector<std::string> replies;
    // The agent closed its end of the link after the replies.
    bool closed = false;
};

// A job controller whose connectors the test gives.
template <typename Controller>
class WithProviders : public Controller {
public:
    WithProviders(SessionContext& session, std::vector<ServiceProvider*> providers)
        : Controller(session), providers_(std::move(providers))
    {}

protected:
    std::vector<ServiceProvider*> listProviders() override { return providers_; }

private:
    std::vector<ServiceProvider*> providers_;
};

// A job whose init fails is not started; its replies are the "agentError" it sent.
JobRun runJob(backup_testing::ApplianceLink& link, BaseController& controller, const std::string& request);

} // namespace aux_testing

#pragma once
// Runs one auxiliary job to its end on a scripted appliance link, as the dispatcher would (init, then start), and
// gives every ordinary message the agent sent meanwhile, in order, and whether it closed the link after them.
#include "hostagents/zurozira/jobs/backup/testing/backup_job_host.h"

#include <gtest/gtest.h>

#include <memory>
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

// A test of one job controller: each run has a fresh link and a controller made on it with the given arguments after
// the session. Time runs fast, so the job's polls pass quickly.
template <typename Controller>
class AuxJobTest : public ::testing::Test {
protected:
    template <typename... Arguments>
    JobRun run(const std::string& request, Arguments&&... arguments)
    {
        makeController(std::forward<Arguments>(arguments)...);
        return runJob(*link_, *controller_, request);
    }

    template <typename... Arguments>
    void makeController(Arguments&&... arguments)
    {
        controller_.reset();
        // The old link goes first: its end clears the thread's current session, which the new one sets.
        link_.reset();
        link_ = std::make_unique<backup_testing::ApplianceLink>();
        controller_ = std::make_unique<Controller>(link_->session(), std::forward<Arguments>(arguments)...);
    }

    backup_testing::FastClock clock_;
    std::unique_ptr<backup_testing::ApplianceLink> link_;
    std::unique_ptr<Controller> controller_;
};

} // namespace aux_testing

#pragma once
// A file-level restore service on its own thread, in a session whose far end the test reads as the appliance, on a
// platform root of its own.
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/flr/testing/polling.h"
#include "hostagents/zurozira/flr/testing/test_flr_service.h"
#include "hostagents/zurozira/session/async_event.h"
#include "hostagents/zurozira/session/execution_context.h"
#include "hostagents/zurozira/session/testing/challenge_test_host.h"
#include "hostagents/zurozira/session/testing/socket_session.h"

#include <gtest/gtest.h>

#include <ace/OS_NS_sys_time.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace flr_testing {

inline constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// A serialised document as the agent sends it: the declaration, then the element.
inline std::string document(const std::string& element) { return kDeclaration + element; }

inline std::unique_ptr<XmlCommand> parsed(const std::string& text)
{
    auto command = std::make_unique<XmlCommand>();
    command->parse(text);
    return command;
}

// The outcome of a queued request: the code it failed with, or -1 for success; 0 when no outcome came in time.
inline int outcome(ACE_Future<ExecutionContext>& started)
{
    ACE_Time_Value until = ACE_OS::gettimeofday() + ACE_Time_Value(60);
    ExecutionContext context;
    if (started.get(context, &until) != 0 || !context.event)
        return 0;
    ExecutionResult result;
    if (context.event->getFuture().get(result, &until) != 0)
        return 0;
    return result.isFailed() ? result.getErrorCode() : result.getStatus();
}

class FlrServiceFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        host_.setConfig(kConfigLinkMode, "plain-text");
        host_.setConfig(kConfigChallengeClient, "false");
        link_ = std::make_unique<session_testing::SocketSession>();
    }
    void TearDown() override
    {
        if (service_)
            stopService();
        link_.reset();
    }

    TestFLRService& start(int32_t operation)
    {
        service_ = std::make_unique<TestFLRService>(&link_->session(), operation);
        EXPECT_EQ(0, service_->start());
        EXPECT_TRUE(within(std::chrono::seconds(30), [&] { return service_->isRunning(); }));
        return *service_;
    }
    void stopService()
    {
        service_->stop();
        ASSERT_TRUE(within(std::chrono::seconds(30), [&] { return service_->isClosed(); }));
        service_.reset();
    }
    // A recovery with the request and the mounted volumes: the entry's answer, and the outcome when it queued.
    int recover(const std::string& request, const std::vector<std::string>& volumes, int* finished = nullptr)
    {
        ACE_Future<ExecutionContext> started;
        const int queued = service_->initializeFileLevelRecovery(volumes, request, started, &link_->messenger());
        if (queued == 0 && finished != nullptr)
            *finished = outcome(started);
        return queued;
    }
    // The next message the agent sent, or "(none)".
    std::string nextSent() { return orNone(link_->readReply(200)); }
    static std::string orNone(const std::string& text) { return text.empty() ? "(none)" : text; }

    session_testing::ChallengeTestHost host_;
    std::unique_ptr<session_testing::SocketSession> link_;
    std::unique_ptr<TestFLRService> service_;
};

} // namespace flr_testing

#pragma once
// What the storage-management job's tests share: a controller whose connectors the test gives, run whole on a
// socket session as the appliance sees it, with a recording disk manager and the agent's installation folders.
#include "hostagents/platform/path_mapping.h"
#include "hostagents/zurozira/common/testing/xml_lint.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"
#include "hostagents/zurozira/jobs/aux/testing/aux_job_run.h"
#include "hostagents/zurozira/jobs/backup/testing/backup_job_host.h"
#include "hostagents/zurozira/session/control_message.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/storage/storage_mgmt_controller.h"
#include "hostagents/zurozira/storage/testing/storage_test_connector.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace storage_job_testing {

namespace fs = std::filesystem;
using aux_testing::kDeclaration;
using backup_testing::ApplianceLink;
using storage_testing::StorageConnector;
using storage_testing::StorageScript;
using Lines = std::vector<std::string>;

inline constexpr const char* kHeartbeatFrame = "(heartbeat)";

// A controller whose connectors the test gives; it records the phases it ran and the codes it ended with.
class TestController : public StorageMgmtController {
public:
    TestController(SessionContext& session, std::vector<ServiceProvider*> providers)
        : StorageMgmtController(session), providers_(std::move(providers))
    {}

    void notifyQuit(int code) override
    {
        quits.push_back(code);
        StorageMgmtController::notifyQuit(code);
    }

    std::vector<int> phases;
    std::vector<int> quits;

protected:
    std::vector<ServiceProvider*> listProviders() override { return providers_; }
    void executeCurrentPhase() override
    {
        phases.push_back(phase());
        StorageMgmtController::executeCurrentPhase();
    }

private:
    std::vector<ServiceProvider*> providers_;
};

inline std::string document(const std::string& element) { return std::string(kDeclaration) + element; }

inline std::string reply(const std::string& opcode, const std::string& value, const std::string& more = "")
{
    return document("<storagemgmt " + more + "opcode=\"" + opcode + "\" value=\"" + value + "\"/>");
}

inline std::string agentError(int code, const std::string& text)
{
    return document("<agentError errorcode=\"" + std::to_string(code) + "\" errormessage=\"" + text + "\"/>");
}

inline std::vector<int> walk(int from, int to)
{
    std::vector<int> phases;
    for (int phase = from; phase <= to; ++phase)
        phases.push_back(phase);
    return phases;
}

class StorageJobTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        controller_.reset();
        link_.reset();
    }

    // A fresh link and a controller on it with these connectors.
    TestController& makeJob(std::vector<ServiceProvider*> providers)
    {
        controller_.reset();
        link_.reset();
        link_ = std::make_unique<ApplianceLink>();
        controller_ = std::make_unique<TestController>(link_->session(), std::move(providers));
        return *controller_;
    }

    // A connector of its own script, which the test keeps.
    StorageConnector* connector(int answer = 0)
    {
        auto script = std::make_shared<StorageScript>();
        script->answer = answer;
        connectors_.push_back(std::make_unique<StorageConnector>(script));
        return connectors_.back().get();
    }

    // Initialises and starts the job; 0, or init's code (the job then does not start).
    int begin(const std::string& request)
    {
        const int code = controller_->init(request);
        if (code == 0) {
            EXPECT_EQ(0, controller_->start());
        }
        return code;
    }

    // Runs the job until it ended (whether it did).
    bool runToEnd()
    {
        return link_->pumpUntil([&] { return controller_->isFinished() && link_->session().isDone(); });
    }

    // Every message the agent sent so far, heartbeats as kHeartbeatFrame; each must be well-formed XML.
    Lines sent()
    {
        Lines messages;
        session_testing::RawFrame frame;
        while (session_testing::readRawFrame(link_->socket().applianceFd(), frame, 0)) {
            if (frame.code == ControlMessage::kCode) {
                if (frame.type == ControlMessage::kHeartbeat)
                    messages.push_back(kHeartbeatFrame);
                continue;
            }
            EXPECT_TRUE(common_testing::passesXmllint(frame.body)) << frame.body;
            messages.push_back(frame.body);
        }
        return messages;
    }

    // The whole job on a new link: what the agent sent.
    Lines run(const std::string& request, std::vector<ServiceProvider*> providers, int initCode = 0)
    {
        makeJob(std::move(providers));
        return runMade(request, initCode);
    }

    // The whole job on the link made last (whose platform root a test may fill first).
    Lines runMade(const std::string& request, int initCode = 0)
    {
        EXPECT_EQ(initCode, begin(request)) << request;
        if (initCode == 0) {
            EXPECT_TRUE(runToEnd()) << request;
        }
        return sent();
    }

    bool closed() { return session_testing::peerClosed(link_->socket().applianceFd(), 0); }

    // The agent's tmpdata folder on this machine, below the platform root of the link made last.
    fs::path tmpData() const
    {
        EXPECT_TRUE(link_) << "no link, so no platform root of the test's own";
        return platform::hostPath(InstallationPaths::instance()->tmpDataDir);
    }

    backup_testing::FastClock clock_;
    backup_testing::TestInstallation installation_;
    core_testing::LogCapture log_;
    core_testing::CallJournal journal_;
    disk_testing::RecordingVdsManager diskManager_{journal_};
    std::vector<std::unique_ptr<StorageConnector>> connectors_;
    std::unique_ptr<ApplianceLink> link_;
    std::unique_ptr<TestController> controller_;
};

} // namespace storage_job_testing

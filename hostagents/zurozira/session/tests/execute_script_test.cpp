/*
 * Runs the ExecuteScript state on real shell scripts and checks the reply that arrives at the
 * other end of a socket session. The fixture writes the scripts below a mapped installation
 * folder, and a small controller hands the state its request text. runRequest builds the request,
 * executes the state and then reads and parses the reply. The two long-run tests first swap the
 * session's messenger for a counting one and measure time on the platform's steady clock. On
 * failure the reply carries the detailed code, while the returned result holds just 1.
 */
#include "hostagents/zurozira/session/execute_script.h"

#include "hostagents/platform/accounts.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/zurozira/common/error_catalogue.h"
#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/session/storage_request_holder.h"
#include "hostagents/zurozira/session/tests/wait_test_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace {

namespace fs = std::filesystem;
using session_testing::RawFrame;
using waittest::CountingMessenger;

constexpr const char* kInstallDir = "C:\\Program Files\\Talvoro";

// A storage-management job that offers its request text and result value; the test runs its one state.
class StorageController : public BaseAgentController, public StorageRequestHolder {
public:
    using BaseAgentController::BaseAgentController;
    std::string getRequestText() const override { return requestText; }
    int getResultValue() const override { return resultValue; }
    void notifyQuit(int) override {}

    std::string requestText;
    int resultValue = 0;

protected:
    // Left empty because the tests call the state's execute() themselves; no phase of the
    // controller takes part.
    void executeCurrentPhase() override {}
};

// The attributes stay empty when no frame came or the text did not parse. Looking one up then
// gives an empty string, so the expectation fails and the test does not crash.
struct Reply {
    std::string text;
    std::map<std::string, std::string> attributes;
};

class ExecuteScriptTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host_.setConfig(kConfigLinkMode, "plain-text");
        host_.setConfig(kConfigChallengeClient, "false");
        // The installation paths belong to the whole process, so the old folder is kept for
        // TearDown. The new one must be set before the requests run, since the scripts are written
        // below it.
        savedInstallDir_ = InstallationPaths::instance()->installDir;
        InstallationPaths::instance()->installDir = kInstallDir;
        scripts_ = platform::hostPath(std::string(kInstallDir) + "\\scripts");
        fs::create_directories(scripts_);
        link_ = std::make_unique<session_testing::SocketSession>();
        controller_ = std::make_unique<StorageController>(link_->session());
        // The same object is passed in both of its roles, as the agent controller and as the
        // holder of the storage request.
        state_ = std::make_unique<ExecuteScript>(*controller_, *controller_);
    }
    void TearDown() override
    {
        // The session gets its own messenger back before the counting one is released. After that
        // the order follows who refers to whom: the state uses the controller, the controller uses
        // the session, and the counting messenger was built on the session's peer, so the link
        // goes last.
        if (counting_)
            link_->session().adoptMessenger(original_);
        state_.reset();
        controller_.reset();
        counting_.reset();
        original_.reset();
        link_.reset();
        InstallationPaths::instance()->installDir = savedInstallDir_;
    }

    fs::path writeScript(const std::string& name, const std::string& body)
    {
        fs::path file = scripts_ / name;
        // Lets a name carry a folder, as "sub/only-below.bat" does.
        fs::create_directories(file.parent_path());
        // The first line makes the shell run the file in spite of its .bat name. The stream is a
        // temporary, so the file is written and closed before its permissions change and before it
        // is run.
        std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(file, fs::perms::owner_all);
        return file;
    }

    // Runs the state on a request with these attributes; the reply the appliance read, skipping heartbeats.
    Reply runRequest(const std::string& attributes, ExecutionResult* outcome = nullptr)
    {
        // The attributes go straight behind the opcode, so a non-empty string must begin with a
        // blank.
        controller_->requestText = "<storagemgmt opcode='executescript'" + attributes + "/>";
        ExecutionResult result = state_->execute();
        if (outcome)
            *outcome = result;
        return readReply();
    }

    Reply readReply()
    {
        Reply reply;
        RawFrame frame;
        // The first frame that is not a control message counts as the reply. If reading fails
        // before that, the text stays empty.
        while (session_testing::readRawFrame(link_->applianceFd(), frame)) {
            if (frame.code == ControlMessage::kCode)
                continue;
            reply.text = frame.body;
            break;
        }
        std::unique_ptr<XmlCommand> element(XmlCommand::create(reply.text));
        if (element) {
            EXPECT_EQ("storagemgmt", element->name);
            reply.attributes = element->attributes;
        }
        return reply;
    }

    // Whether xmllint takes the text as well-formed XML.
    bool wellFormed(const std::string& text)
    {
        const fs::path file = fs::path(host_.root()) / "reply.xml";
        std::ofstream(file) << text;
        // True only for exit status 0, so a machine without xmllint also gives false.
        return std::system(("xmllint --noout '" + file.string() + "' 2>/dev/null").c_str()) == 0;
    }

    // Must be called before the run whose heartbeats are counted. The new messenger writes to the
    // same peer, so replies still reach readReply, and the original is kept for TearDown to put
    // back.
    CountingMessenger& countHeartbeats()
    {
        original_ = link_->session().messengerRef();
        counting_ = std::make_shared<CountingMessenger>(link_->session().peer());
        link_->session().adoptMessenger(counting_);
        return *counting_;
    }

    session_testing::ChallengeTestHost host_;
    waittest::VirtualClock clock_;
    std::string savedInstallDir_;
    fs::path scripts_;
    std::unique_ptr<session_testing::SocketSession> link_;
    std::unique_ptr<StorageController> controller_;
    std::unique_ptr<ExecuteScript> state_;
    std::shared_ptr<MevEngineMessenger> original_;
    std::shared_ptr<CountingMessenger> counting_;
};

TEST_F(ExecuteScriptTest, RepliesForEachOutcome)
{
    platform::AccountRecord account;
    account.name = "runner";
    account.rights = {platform::kBatchLogonRight};
    // The account has the batch logon right and the password "right", so the cases below that fail
    // with 162 fail on the password they send.
    ASSERT_EQ(0u, platform::createAccount(account, "right", 1000));
    writeScript("ok.bat", "exit 0");
    writeScript("three.bat", "exit 3");
    writeScript("sub/only-below.bat", "exit 0");
    writeScript("tool.ps1", "exit 0");
    // A correctly protected but wrong password. The loop looks for both its clear and its
    // protected form, and neither may appear in a reply.
    const std::string secret = encryptString("s3cret-Pw");
    // A script's own exit code becomes the error code, as 3 does for three.bat. Folders are cut
    // off before the lookup: 'a/b//ok.bat' becomes ok.bat, which exists and exits with 0, while
    // only-below.bat is not directly in the folder and gives 5560. The file tool.ps1 does exist,
    // so its 5562 stands for the kind of script and not for a missing one.
    struct Case {
        const char* name;
        std::string attributes;
        int code; // 0: "OK"
    } cases[] = {
        {"exit 0", " scriptname='ok.bat'", 0},
        {"exit 3", " scriptname='three.bat'", 3},
        {"no script name", " username='runner'", 5921},
        {"empty script name", " scriptname=''", 5921},
        // Only the file name counts: it is looked for directly in the scripts folder.
        {"sub-folder", " scriptname='sub\\ok.bat'", 0},
        {"sub-folder with slashes", " scriptname='a/b//ok.bat'", 0},
        {"file only in a sub-folder", " scriptname='sub\\only-below.bat'", 5560},
        {"parent folders", " scriptname='..\\..\\ok.bat'", 0},
        {"drive path", " scriptname='C:\\Windows\\ok.bat'", 0},
        {"nothing but folders", " scriptname='..'", 5560},
        {"PowerShell", " scriptname='tool.ps1'", 5562},
        {"as the account", " scriptname='ok.bat' username='runner' password='" + encryptString("right") + "'", 0},
        {"wrong password", " scriptname='ok.bat' username='runner' password='" + secret + "'", 162},
        {"password not protected", " scriptname='ok.bat' username='runner' password='s3cret-Pw'", 162},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExecutionResult outcome;
        Reply reply = runRequest(c.attributes, &outcome);
        EXPECT_TRUE(wellFormed(reply.text)) << reply.text;
        EXPECT_EQ(std::string::npos, reply.text.find("s3cret"));
        EXPECT_EQ(std::string::npos, reply.text.find(secret));
        EXPECT_EQ("executescript", reply.attributes["opcode"]);
        if (c.code == 0) {
            EXPECT_EQ("OK", reply.attributes["value"]) << reply.text;
            EXPECT_EQ(0u, reply.attributes.count("message"));
            EXPECT_EQ(0u, reply.attributes.count("errorcode"));
            // A script that ran well leaves the outcome unset, so it does not end the job by
            // itself; newResult() turns to success once the controller's result value says done.
            EXPECT_TRUE(outcome.isUnset());
        } else {
            EXPECT_EQ("failed", reply.attributes["value"]) << reply.text;
            EXPECT_EQ(std::to_string(c.code), reply.attributes["errorcode"]);
            EXPECT_EQ(getErrorMessage(c.code), reply.attributes["message"]);
            EXPECT_TRUE(outcome.isFailed());
            // The returned result says only that the state failed; the detailed code is kept in
            // the state and sent in the reply.
            EXPECT_EQ(1, outcome.getErrorCode());
            EXPECT_EQ(c.code, state_->errorCode());
        }
    }
}

TEST_F(ExecuteScriptTest, EmptyRequestTextAndADoneJob)
{
    controller_->requestText.clear();
    EXPECT_TRUE(state_->execute().isFailed());
    Reply reply = readReply();
    EXPECT_EQ("5001", reply.attributes["errorcode"]);

    // The result value is still 0 here, which is not the done value, so the job has no outcome
    // yet.
    EXPECT_TRUE(state_->newResult().isUnset());
    controller_->resultValue = ExecuteScript::kResultDone;
    EXPECT_TRUE(state_->newResult().isSuccess());
}

TEST_F(ExecuteScriptTest, ALongRunSendsHeartbeatsAndEndsWhenTheSessionIsCancelled)
{
    writeScript("forever.bat", "while true; do sleep 0.01; done");
    CountingMessenger& messenger = countHeartbeats();
    const int64_t begin = platform::steadyMs();
    // Called when the code under test sleeps. After 300000 ms, five minutes, it cancels the
    // session. That lies after the heartbeats at two and four minutes and before one at six could
    // be due.
    clock_.onSleep = [&](int64_t) {
        if (platform::steadyMs() - begin >= 300000)
            link_->session().setCancelled();
    };
    Reply reply = runRequest(" scriptname='forever.bat'");
    EXPECT_EQ("5140", reply.attributes["errorcode"]);
    // Two in the run (at two and four minutes) and one at its end.
    ASSERT_EQ(3u, messenger.heartbeatTimes.size());
    // Only lower bounds: a wait that moves on in steps may notice a due heartbeat a little late.
    EXPECT_GE(messenger.heartbeatTimes[0] - begin, 120000);
    EXPECT_GE(messenger.heartbeatTimes[1] - messenger.heartbeatTimes[0], 120000);
}

TEST_F(ExecuteScriptTest, ALongRunEndsWhenTheApplianceIsGone)
{
    writeScript("forever.bat", "while true; do sleep 0.01; done");
    CountingMessenger& messenger = countHeartbeats();
    // Makes each heartbeat fail while the socket itself stays open, which is why the final reply
    // can still be read.
    messenger.failHeartbeats = [] { return true; };
    const int64_t begin = platform::steadyMs();
    Reply reply = runRequest(" scriptname='forever.bat'");
    EXPECT_EQ("5017", reply.attributes["errorcode"]);
    EXPECT_TRUE(link_->session().isCancelled());
    // 1800 seconds: the run goes on for at least half an hour of failing heartbeats before the
    // session is cancelled with 5017.
    EXPECT_GE(platform::steadyMs() - begin, 1800 * 1000LL);
}

} // namespace

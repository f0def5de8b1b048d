// The replay of saved mounts after a reboot, to a listener that stands for the agent's own port, and the restore
// side's other start-up tasks (the daily clean-up of tmpdata's job folders and the VDS refresh) on the test clock.
#include "hostagents/platform/clock.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"
#include "hostagents/zurozira/jobs/backup/testing/backup_job_host.h"
#include "hostagents/zurozira/jobs/restore/remount_controller.h"
#include "hostagents/zurozira/jobs/restore/restore_background_threads.h"
#include "hostagents/zurozira/jobs/restore/restore_start_up_tasks.h"
#include "hostagents/zurozira/session/job_files.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/session/job_folder.h"
#include "hostagents/zurozira/session/session_list.h"
#include "hostagents/zurozira/session/testing/challenge_test_host.h"
#include "hostagents/zurozira/session/testing/wire.h"

#include <ace/INET_Addr.h>
#include <ace/SOCK_Acceptor.h>
#include <ace/SOCK_Stream.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using backup_testing::ApplianceLink;
using backup_testing::StillClock;
using backup_testing::TestInstallation;
using backup_testing::treeListing;

// This is the agent's own Windows spelling of the folder. Expected log lines are built from it,
// while the tests reach the files on disk through hostTmpData(), which maps it to a host path.
const std::string kTmpData = std::string(TestInstallation::kInstallDir) + "\\tmpdata";

// The saved files of one mount, as the mount job keeps them.
const std::string kInit = "<restore-init jobname=\"Job_7\" backupname=\"Image_7\" operation=\"mount\" "
                          "password=\"s3cr3t-pw\"><options/></restore-init>";
const std::string kPrepare = "<restore-prepare jobname=\"Job_7\">\n  <volumeset uuid=\"vs1\"/>\n</restore-prepare>\n";
const std::string kMount = "<restore-mount jobname=\"Job_7\"><volumeset uuid=\"vs1\" mountpoint=\"M:\\\"/>"
                           "</restore-mount>";
// Only C: and E: carry a mountedvolumeid, so a replay of this reply must remount vol-a and vol-b
// and pass over D:.
const std::string kReply = "<?xml version=\"1.0\"?>\n<restore-mount value=\"OK\"><applications><app name=\"fs\">"
                           "<vol name=\"C:\\\" mountedvolumeid=\"vol-a\"/><vol name=\"D:\\\"/>"
                           "<vol name=\"E:\\\" mountedvolumeid=\"vol-b\"/></app></applications></restore-mount>";
const std::string kReplyWithoutMap = "<restore-mount value=\"OK\"/>";

// Answers true where the test says so; journal lines "wasRebooted", "isRemountRequired", "prepareRemount",
// "remountVolumes <ids, comma-separated>", "queryConnectorStats".
class RebootingVdsManager : public disk_testing::RecordingVdsManager {
public:
    // The base and this class get the same journal, so their entries share one order. It is held
    // by reference and must outlive the manager.
    explicit RebootingVdsManager(core_testing::CallJournal& journal)
        : disk_testing::RecordingVdsManager(journal), journal_(journal)
    {}

    bool wasRebooted() override
    {
        journal_.record("wasRebooted");
        return rebooted;
    }
    bool isRemountRequired() override
    {
        journal_.record("isRemountRequired");
        return remountRequired;
    }
    void prepareRemount() override { journal_.record("prepareRemount"); }
    int remountVolumes(std::vector<std::string> ids) override
    {
        // Joins the ids with commas into one journal entry, so a test can check the order and the
        // set at once: vol-a and vol-b give "remountVolumes vol-a,vol-b".
        std::string line = "remountVolumes ";
        for (size_t i = 0; i < ids.size(); ++i)
            line += (i ? "," : "") + ids[i];
        return journal_.record(line);
    }
    int queryConnectorStats() override { return journal_.record("queryConnectorStats"); }

    // Both answers start as false, which is the state of an agent that restarted without a reboot.
    // A test sets them before it starts the replay.
    bool rebooted = false;
    bool remountRequired = false;

private:
    core_testing::CallJournal& journal_;
};

// Stands for the agent's listening port: accepts one connection, reads each request and answers it with the next
// scripted reply (the same root with value "OK" when the script runs out, nothing when a reply is "close"). Before
// each answer it checks that nothing more was sent meanwhile.
class AgentStandIn {
public:
    explicit AgentStandIn(const char* host = "127.0.0.1")
    {
        // Port 0 lets the system pick a free port, so tests don't collide. The number chosen is
        // read back below and handed to the agent's configuration by listenOn().
        open_ = acceptor_.open(ACE_INET_Addr(static_cast<u_short>(0), host), 1) == 0;
        ACE_INET_Addr local;
        acceptor_.get_local_addr(local);
        port_ = local.get_port_number();
    }
    // The thread uses the acceptor and the fields of this object, so it must end before they go.
    // Destroying a std::thread that is still joinable would also terminate the process.
    ~AgentStandIn()
    {
        if (thread_.joinable())
            thread_.join();
        acceptor_.close();
    }

    bool isOpen() const { return open_; }
    int port() const { return port_; }
    // After this a connection to port() is refused, as the port number stays readable when the
    // listener is gone.
    void refuse() { acceptor_.close(); }

    // Call this once per object, since assigning to a thread that is still joinable terminates the
    // process. The replies are copied into the lambda because the caller's vector may be gone
    // while the thread still serves.
    void serve(std::vector<std::string> replies)
    {
        thread_ = std::thread([this, replies] {
            // The wait is bounded at 20 seconds, so a client that never connects leaves connected
            // false instead of hanging join() for good.
            ACE_Time_Value wait(20);
            ACE_SOCK_Stream stream;
            if (acceptor_.accept(stream, nullptr, &wait) != 0)
                return;
            connected = true;
            const int fd = stream.get_handle();
            // The first bytes tell a TLS hello from a frame of the plain link.
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 5000) == 1) {
                unsigned char first = 0;
                // MSG_PEEK leaves the byte in the socket, so the frame reader below still gets the
                // whole frame. A TLS hello is not answered: the stream is closed, and the client's
                // handshake fails.
                if (::recv(fd, &first, 1, MSG_PEEK) == 1 && first == 0x16) {
                    tlsHello = true;
                    stream.close();
                    return;
                }
            }
            // Serves one request per turn, with i picking the scripted reply for it. The loop ends
            // when no further frame can be read, which is the normal end once the client has
            // closed the link.
            for (size_t i = 0;; ++i) {
                session_testing::RawFrame frame;
                if (!session_testing::readRawFrame(fd, frame, 10000))
                    break;
                received.push_back(frame.body);
                pollfd more{fd, POLLIN, 0};
                // Silence for 50 ms gives 0. Any other result means the client sent more, or
                // closed, before it had its answer, which breaks the rule of one request at a
                // time.
                if (::poll(&more, 1, 50) != 0)
                    sentBeforeReply = true;
                // An empty entry and an exhausted script both lead to the default answer, so
                // serve({}) accepts everything and {"", x} accepts the first request and answers
                // the second with x.
                std::string reply = i < replies.size() ? replies[i] : "";
                // Returns before the check for the peer's close, so closedByPeer stays false in
                // this case.
                if (reply == "close") {
                    stream.close();
                    return;
                }
                if (reply.empty()) {
                    std::unique_ptr<XmlCommand> request(XmlCommand::create(frame.body));
                    // The root's name is taken from the request, so a restore-init is answered
                    // with <restore-init value="OK"/>. A body that does not parse gets the root
                    // "none".
                    reply = "<" + (request ? request->name : std::string("none")) + " value=\"OK\"/>";
                }
                session_testing::writeAll(fd, session_testing::binaryFrame(0, 0, reply));
            }
            closedByPeer = session_testing::peerClosed(fd, 10000);
            stream.close();
        });
    }
    // Waits for the serving thread's end.
    void join()
    {
        // May be called more than once: after the first join the thread is no longer joinable, so
        // the destructor's own check skips it.
        if (thread_.joinable())
            thread_.join();
    }

    // The serving thread writes these results without a lock, so a test that called serve() must
    // read them only after join().
    bool connected = false;
    bool tlsHello = false;
    bool sentBeforeReply = false;
    bool closedByPeer = false;
    std::vector<std::string> received;

private:
    ACE_SOCK_Acceptor acceptor_;
    bool open_ = false;
    int port_ = 0;
    std::thread thread_;
};

class RemountTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        link_.host().setConfig(kConfigLinkMode, "plain-text");
        fs::create_directories(hostTmpData());
    }
    void TearDown() override
    {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the tear-down.
        fs::remove_all(hostTmpData(), ignored);
    }

    static fs::path hostTmpData() { return platform::hostPath(kTmpData); }
    static void save(const std::string& name, const std::string& text)
    {
        // Opening the file truncates it, so saving again restores the full text. Binary mode keeps
        // the bytes exactly as given, which the byte-for-byte comparisons rely on.
        std::ofstream(hostTmpData() / name, std::ios::binary) << text;
    }
    // Writes the four files of a complete image. Their content is the same for every image name,
    // so the saved restore-init names Job_7 and Image_7 even when the files belong to Image_70.
    static void saveImage(const std::string& image, const std::string& reply = kReply)
    {
        save(image + "_restore-init", kInit);
        save(image + "_restore-prepare", kPrepare);
        save(image + "_restore-mount", kMount);
        save(image + "_restore-mount_response", reply);
    }
    void listenOn(const AgentStandIn& agent) { link_.host().setConfig(kConfigPort, std::to_string(agent.port())); }
    bool logged(const std::string& text) { return log_.text().find(text) != std::string::npos; }
    size_t countLogged(const std::string& text)
    {
        const std::string all = log_.text();
        size_t count = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++count;
        return count;
    }

    core_testing::LogCapture log_;
    TestInstallation installation_;
    ApplianceLink link_;
    core_testing::CallJournal journal_;
    // Declared after journal_ because members are destroyed in reverse order, and the manager
    // refers to the journal.
    RebootingVdsManager manager_{journal_};
};

// The restore-init the agent receives: the saved one with the two replay marks and the saved reply's map.
std::string expectedReplayedInit(const std::string& savedReply)
{
    // Builds the expectation with the same XML class and compares text, so the order in which the
    // two marks are set here is part of what is expected.
    std::unique_ptr<XmlCommand> init(XmlCommand::create(kInit));
    init->setAttribute("rebootRemount", "true");
    init->setAttribute("remount", "true");
    std::unique_ptr<XmlCommand> reply(XmlCommand::create(savedReply));
    if (XmlCommand* map = reply->findChild("applications"))
        init->addChild(XmlCommand::create(map->toXml(true)));
    return init->toXml(false);
}

TEST_F(RemountTest, AnAgentThatWasNotRebootedReplaysNothingAndSaysSoOncePerStart)
{
    saveImage("Image_7");
    AgentStandIn agent;
    ASSERT_TRUE(agent.isOpen());
    listenOn(agent);
    const std::map<std::string, std::string> before = treeListing(hostTmpData().string());

    // The agent's start installs the tasks with the restore job and starts the replay's thread once.
    installRestoreStartUpTasks();
    EXPECT_TRUE(startRebootRemountThread());
    // The second call must return false, so a repeated start-up step can't replay the mounts
    // twice.
    EXPECT_FALSE(startRebootRemountThread());
    const std::string line = "RebootRemount: looks like we restarted but wasn't due to reboot\n";
    // The replay runs on its own thread, so the test polls for its line for at most 500 times 10
    // ms, about five seconds.
    for (int i = 0; i < 500 && !logged(line); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Leaves time for a second line or a further manager call to appear before they are counted
    // below.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    setRestoreBackgroundWork({});

    EXPECT_EQ(1u, countLogged(line));
    // The journal holds this call alone: without a reboot the manager is not even asked whether a
    // remount is required.
    EXPECT_EQ((std::vector<std::string>{"wasRebooted"}), journal_.calls());
    EXPECT_TRUE(imagesToRemount().empty());
    EXPECT_EQ(before, treeListing(hostTmpData().string()));
    agent.refuse();
    EXPECT_FALSE(agent.connected);
}

TEST_F(RemountTest, AfterARebootOnlyCompleteImagesAreReplayedEachRequestAfterTheOneBeforeWasAccepted)
{
    StillClock clock;
    manager_.rebooted = true;
    manager_.remountRequired = true;
    // Three images differ in completeness: Image_7 has all four files, Image_8 lacks the
    // restore-prepare, and Image_9 has nothing but its restore-init.
    saveImage("Image_7");
    save("Image_8_restore-init", kInit);
    save("Image_8_restore-mount", kMount);
    save("Image_8_restore-mount_response", kReply);
    save("Image_9_restore-init", kInit); // no saved reply: not an image to remount
    AgentStandIn agent;
    ASSERT_TRUE(agent.isOpen());
    listenOn(agent);
    agent.serve({});

    EXPECT_EQ(0, rebootRemount());
    agent.join();

    EXPECT_TRUE(logged("RebootRemount: File " + kTmpData + "\\Image_8_restore-prepare does not exist for image Image_8"));
    // Three requests are one image's worth: init, prepare and mount of Image_7. A replay of
    // Image_8 would have needed requests of its own.
    ASSERT_EQ(3u, agent.received.size());
    // The whole text is compared, password included, so the agent gets the saved password unmasked
    // even though the log must not show it.
    EXPECT_EQ(expectedReplayedInit(kReply), agent.received[0]);
    std::unique_ptr<XmlCommand> init(XmlCommand::create(agent.received[0]));
    EXPECT_EQ("true", init->getAttribute("rebootRemount"));
    EXPECT_EQ("true", init->getAttribute("remount"));
    EXPECT_EQ(kPrepare, agent.received[1]);
    EXPECT_EQ(kMount, agent.received[2]);
    EXPECT_FALSE(agent.sentBeforeReply);
    EXPECT_TRUE(agent.closedByPeer); // the controller's release closes the link
    EXPECT_EQ((std::vector<std::string>{"wasRebooted", "isRemountRequired", "prepareRemount",
                                        "remountVolumes vol-a,vol-b"}),
              journal_.calls());
    const std::vector<std::string> images = imagesToRemount();
    EXPECT_NE(std::find(images.begin(), images.end(), "Image_7"), images.end());
    // Image_8 counts as an image to remount because its reply was saved. It is left out later,
    // when its missing file is noticed.
    EXPECT_NE(std::find(images.begin(), images.end(), "Image_8"), images.end());
    EXPECT_EQ(std::find(images.begin(), images.end(), "Image_9"), images.end());
    // The saved request's password never reaches the log.
    EXPECT_TRUE(logged("RemountController: xml "));
    EXPECT_FALSE(logged("s3cr3t-pw"));
    EXPECT_TRUE(logged("RebootRemount: controller done"));
    EXPECT_EQ(1u, countLogged("RemountController: Entering restoreInit"));
}

TEST_F(RemountTest, NothingIsReplayedUnlessARemountIsRequiredAndAllowed)
{
    struct Case {
        const char* name;
        bool remountRequired;
        const char* rebootRemountKey;
        const char* line;
    };
    // Each case closes one gate and leaves the other open, so the expected line can come only from
    // the gate under test.
    const Case cases[] = {
        {"not required", false, "true", "RebootRemount: remount not required\n"},
        {"disabled", true, "false", "RebootRemount: remount disabled, skipping\n"},
    };
    saveImage("Image_7");
    for (const Case& c : cases) {
        // With the reboot confirmed, the replay gets past its first question and reaches the two
        // gates of the table.
        manager_.rebooted = true;
        manager_.remountRequired = c.remountRequired;
        link_.host().setConfig(kConfigRebootRemount, c.rebootRemountKey);
        // Skipping is not a failure, so the result is 0 as after a completed replay.
        EXPECT_EQ(0, rebootRemount()) << c.name;
        EXPECT_TRUE(logged(c.line)) << c.name;
        EXPECT_TRUE(journal_.callsStartingWith("prepareRemount").empty()) << c.name;
        EXPECT_FALSE(logged("RemountController: Entering validate")) << c.name;
    }
}

TEST_F(RemountTest, AFailedReplayEndsAtOnceWithItsCode)
{
    struct Case {
        const char* name;
        std::vector<std::string> replies; // empty entries answer OK
        std::string missingFile;          // removed before the replay
        int code;
        size_t requestsReceived;
        std::string line;
    };
    // The count of requests shows where each replay stopped. The saved reply is read before
    // anything is sent, as its map goes into the restore-init, so its loss gives 0. The
    // restore-mount is read only after the prepare was accepted, so its loss gives 2. A failed
    // reply without an errorcode ends with 176, while a given code such as 5068 is passed on.
    const Case cases[] = {
        {"prepare failed without a code", {"", "<restore-prepare value=\"failed\" errormessage=\"no disk\"/>"}, "", 176,
         2, "RemountController: errorMsg = no disk, warningMsg = "},
        {"prepare failed with a code", {"", "<restore-prepare value=\"failed\" errorcode=\"5068\"/>"}, "", 5068, 2,
         "RemountController: received reply for restore-prepare"},
        {"a reply of another root", {"<restore-prepare value=\"OK\"/>"}, "", 709, 1,
         "RemountController: received invalid reply <restore-prepare value=\"OK\"/>"},
        {"a reply that is not XML", {"OK"}, "", 709, 1, "RemountController: received invalid reply OK"},
        {"an unreadable saved request", {}, "Image_7_restore-mount", 5582, 2,
         "RemountController: Failed to read from file " + kTmpData + "\\Image_7_restore-mount - "},
        {"an unreadable saved reply", {}, "Image_7_restore-mount_response", 5582, 0,
         "RemountController: Failed to read from file"},
        {"the agent closes the link", {"close"}, "", -1, 1, "RemountController: recv failed with error -1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Saved anew in every turn, because an earlier case may have removed one of the files.
        saveImage("Image_7");
        if (!c.missingFile.empty())
            fs::remove(hostTmpData() / c.missingFile);
        AgentStandIn agent;
        ASSERT_TRUE(agent.isOpen());
        listenOn(agent);
        agent.serve(c.replies);
        EXPECT_EQ(c.code, replaySavedMount("Image_7", "127.0.0.1"));
        agent.join();
        EXPECT_EQ(c.requestsReceived, agent.received.size());
        EXPECT_TRUE(logged(c.line));
        EXPECT_FALSE(agent.sentBeforeReply);
        if (c.requestsReceived == 2) {
            EXPECT_EQ(kPrepare, agent.received[1]);
        }
    }
}

TEST_F(RemountTest, TheLinkFollowsTheKeysOfTheAgentsPort)
{
    saveImage("Image_7", kReplyWithoutMap);
    {
        // Nobody listens: the connection fails with 200 and nothing else happens.
        AgentStandIn agent;
        listenOn(agent);
        agent.refuse();
        EXPECT_EQ(200, replaySavedMount("Image_7", "127.0.0.1"));
        EXPECT_TRUE(logged("RemountController: Makeonline failed with error 200"));
        EXPECT_FALSE(logged("RemountController: Entering restoreInit"));
    }
    {
        // The agent listens on another address of the host: the key "ip" leads there, 127.0.0.1 alone does not.
        AgentStandIn agent("127.0.0.2");
        ASSERT_TRUE(agent.isOpen());
        listenOn(agent);
        EXPECT_EQ(200, replaySavedMount("Image_7", "127.0.0.1"));
        link_.host().setConfig(kConfigIp, "127.0.0.2");
        agent.serve({});
        EXPECT_EQ(0, replaySavedMount("Image_7", "127.0.0.1"));
        agent.join();
        ASSERT_EQ(3u, agent.received.size());
        // Without a mounted map the replayed restore-init carries the two marks alone.
        EXPECT_EQ(expectedReplayedInit(kReplyWithoutMap), agent.received[0]);
        EXPECT_EQ(nullptr, std::unique_ptr<XmlCommand>(XmlCommand::create(agent.received[0]))->findChild("applications"));
        // No map means no volume ids, so the manager is not called at all, rather than called with
        // an empty list.
        EXPECT_TRUE(journal_.callsStartingWith("remountVolumes").empty());
        link_.host().setConfig(kConfigIp, "");
    }
    {
        // Any other link mode than "plain-text" speaks TLS from the first byte.
        link_.host().setConfig(kConfigLinkMode, "ssl");
        AgentStandIn agent;
        ASSERT_TRUE(agent.isOpen());
        listenOn(agent);
        agent.serve({});
        EXPECT_EQ(200, replaySavedMount("Image_7", "127.0.0.1"));
        agent.join();
        EXPECT_TRUE(agent.tlsHello);
        EXPECT_TRUE(agent.received.empty());
    }
}

TEST_F(RemountTest, AnImagesSavedFilesEndTogetherAndNoOtherFile)
{
    struct Case {
        const char* key;
        std::vector<std::string> removed;
    };
    const Case cases[] = {
        {"Image_7", {"Image_7_restore-init", "Image_7_restore-mount", "Image_7_restore-mount_response",
                     "Image_7_restore-prepare"}},
        // An empty name's "_" would take every image's files; a name with a separator leads out of tmpdata.
        {"", {}},
        {"..\\tmpdata\\Image_7", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        saveImage("Image_7");
        // Image_70 begins with the name Image_7, so a removal that matched the bare name without
        // the "_" would take its files too.
        saveImage("Image_70");
        save("_restore-init", kInit);
        std::map<std::string, std::string> expected = treeListing(hostTmpData().string());
        // The listing's keys are file names, so erasing the removed ones leaves exactly what must
        // survive, contents included.
        for (const std::string& name : c.removed)
            expected.erase(name);
        removeSavedJobFiles(c.key);
        EXPECT_EQ(expected, treeListing(hostTmpData().string()));
    }
}

// A file or folder of tmpdata, its modification time set back from the clock's now (links themselves).
void age(const fs::path& path, std::chrono::hours back)
{
    // Counts back from the platform's clock, which the tests hold still, so a folder's age does
    // not depend on how long the test runs.
    const auto when = platform::clock().now() - back;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    // A failed assertion leaves only this helper, not the calling test, which goes on with the
    // path's old time.
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
}

constexpr std::chrono::hours kDays(int days) { return std::chrono::hours(24 * days); }

TEST_F(RemountTest, TheDailyCleanUpRemovesOldFoldersButKeepsThoseOfSavedImagesAndRunningJobs)
{
    StillClock clock;
    const fs::path tmp = hostTmpData();
    // The folder lies beside tmpdata and is the target of a link inside it. The fixture's
    // tear-down does not reach it, so the test removes it at its end.
    const fs::path outside = hostTmpData().parent_path() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "keep.txt") << "not tmpdata's";
    const auto outsideBefore = treeListing(outside.string());

    // The folders of jobs bear the agent's mark of a job's folder (a mount's kept folder its own); Staging_1 and the
    // record folder job_mounts bear none, and are no job's folders, however old.
    for (const char* folder : {"Job_42", "Job_43", "Staging_1", "Recent", "Job_3", "Job_12", "job_mounts"}) {
        fs::create_directories(tmp / folder);
        std::ofstream(tmp / folder / "a.txt") << "a";
        std::ofstream(tmp / folder / "b.txt") << "b";
    }
    for (const char* folder : {"Job_42", "Job_3", "Job_12"})
        std::ofstream(tmp / folder / JobFolder::kKeptMarkName) << "job " << folder << "\n";
    for (const char* folder : {"Job_43", "Recent"})
        std::ofstream(tmp / folder / JobFolder::kMarkName) << "job " << folder << "\n";
    fs::create_directory_symlink(outside, tmp / "OldLink");
    // A mount's files are in the folder of the job its restore-init names, whatever the image's number: Image_42's
    // in Job_42, Image_3's in Job_12.
    save("Image_42_restore-init", "<restore-init jobname=\"Job_42\" backupname=\"Image_42\"/>");
    save("Image_42_restore-mount_response", kReply);
    save("Image_3_restore-init", "<restore-init jobname=\"Job_12\" backupname=\"Image_3\"/>");
    save("Image_3_restore-mount_response", kReply);
    save("Image_5_restore-init", kInit);
    // The ages are set after all files are written, since creating a file in a folder renews the
    // folder's modification time. Eight days is old enough for removal and six is not, as Job_3
    // and Recent show.
    age(tmp / "Job_42", kDays(8));
    // Job_3 is the trap: Image_3 has a saved reply, but its restore-init names Job_12, so Job_12
    // is kept and Job_3 goes.
    age(tmp / "Job_3", kDays(8));
    age(tmp / "Job_12", kDays(8));
    age(tmp / "Job_43", kDays(30));
    age(tmp / "Staging_1", kDays(8));
    age(tmp / "job_mounts", kDays(30));
    age(tmp / "Recent", kDays(6));
    age(tmp / "OldLink", kDays(8));
    // The reply itself is made old to show that it shields its job's folder by being there, not by
    // being recent.
    age(tmp / "Image_42_restore-mount_response", kDays(30));
    age(tmp / "Image_5_restore-init", kDays(30));
    // Job_43 runs now.
    link_.session().setJobName("Job_43");
    // The list is given a pointer to the fixture's session, so the session is taken out again
    // before the fixture ends.
    SessionList::instance().add(&link_.session());

    const auto start = platform::clock().now();
    int between = 0;
    // The callback runs after each pass and decides whether another follows. The clock has then
    // moved by one interval, here a day, without any real waiting.
    repeatEvery(kCleanupIntervalMs, remountCleanupPass, [&] {
        ++between;
        EXPECT_EQ(start + kDays(between), platform::clock().now());
        if (between == 1) {
            EXPECT_TRUE(fs::exists(tmp / "Job_42" / "a.txt"));
            EXPECT_TRUE(fs::exists(tmp / "Job_12" / "a.txt"));
            EXPECT_FALSE(fs::exists(tmp / "Job_3"));
            EXPECT_TRUE(fs::exists(tmp / "Job_43" / "b.txt"));
            EXPECT_TRUE(fs::exists(tmp / "Staging_1" / "a.txt"));
            EXPECT_TRUE(fs::exists(tmp / "job_mounts" / "a.txt"));
            EXPECT_TRUE(fs::exists(tmp / "Recent" / "a.txt"));
            EXPECT_TRUE(fs::exists(tmp / "Image_5_restore-init"));
            // A link is no folder of tmpdata: neither it nor what it names is touched.
            EXPECT_TRUE(fs::is_symlink(tmp / "OldLink"));
            EXPECT_EQ(outsideBefore, treeListing(outside.string()));
            // With the replies gone, Job_42 and Job_12 lose their shield although the restore-init
            // files remain, so the second pass must remove both.
            fs::remove(tmp / "Image_42_restore-mount_response");
            fs::remove(tmp / "Image_3_restore-mount_response");
        }
        // Gives true after the first pass and false after the second, so exactly two passes run.
        return between < 2;
    });
    SessionList::instance().remove(&link_.session());

    EXPECT_EQ(2, between);
    EXPECT_FALSE(fs::exists(tmp / "Job_42"));
    EXPECT_FALSE(fs::exists(tmp / "Job_12"));
    EXPECT_TRUE(fs::exists(tmp / "Job_43" / "a.txt"));
    EXPECT_TRUE(fs::exists(tmp / "Image_5_restore-init"));
    EXPECT_EQ(outsideBefore, treeListing(outside.string()));
    std::error_code ignored;
    fs::remove_all(outside, ignored);
}

TEST_F(RemountTest, TheVdsRefreshRunsOnceAJobStaysConnectedAcrossTwoPasses)
{
    StillClock clock;
    link_.session().setJobName("Job_5");
    SessionList::instance().add(&link_.session());
    // The task remembers the jobs of its previous pass, so one object has to serve all passes. A
    // new one each time would never see a job stay.
    VdsRefreshTask task;
    const auto start = platform::clock().now();
    std::vector<size_t> statsAfterPass;
    repeatEvery(kVdsRefreshIntervalMs, [&] { task.pass(); }, [&] {
        // The count is cumulative, so a pass that refreshes raises it by one and a pass that does
        // not repeats the last number.
        statsAfterPass.push_back(journal_.callsStartingWith("queryConnectorStats").size());
        EXPECT_EQ(start + std::chrono::minutes(10 * statsAfterPass.size()), platform::clock().now());
        // Another job in the third pass: nobody stayed.
        if (statsAfterPass.size() == 2)
            link_.session().setJobName("Job_6");
        return statsAfterPass.size() < 4;
    });
    SessionList::instance().remove(&link_.session());
    // Pass 1 sees Job_5 for the first time: 0. Pass 2 finds it still there: 1. Pass 3 meets Job_6,
    // which is new: still 1. Pass 4 finds Job_6 again: 2.
    EXPECT_EQ((std::vector<size_t>{0, 1, 1, 2}), statsAfterPass);
}

} // namespace

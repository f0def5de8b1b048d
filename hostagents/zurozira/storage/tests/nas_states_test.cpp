// The NAS requests of the storage-management job (mount, mount test, unmount, export, unexport of all), run whole
// on a socket session as the appliance sees them: on this host, whose disk manager mounts and exports no share, and
// against a recording disk manager scripted to mount and export.
#include "hostagents/zurozira/storage/nas_export_states.h"
#include "hostagents/zurozira/storage/nas_mount_states.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/zurozira/common/error_catalogue.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/session/request_masking.h"
#include "hostagents/zurozira/storage/tests/storage_job_test_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace storage_job_testing;

// The option text expected for an SMB share without any mount property. It is compared whole with
// the journal, so the comma at its end belongs to it.
constexpr const char* kSmbDefaults = "ro,soft,perm,nomapchars,serverino,nouser_xattr,posixpaths,";
constexpr const char* kNfsDefaults =
    "ro,soft,intr,proto=tcp,rsize=1048576,wsize=1048576,async,acregmin=3,acregmax=60,acdirmin=30,acdirmax=60";

// The id repeats the share path, so a reply shows the same short name twice, as in id="a" and
// sharepath="a". Text in "more" goes inside the tag and must begin with a blank; nothing is
// escaped here.
std::string smbShare(const std::string& share, const std::string& more = "")
{
    return "<nas-share servername=\"srv\" sharepath=\"" + share + "\" type=\"cifs\" username=\"u\" password=\"pw\" id=\"" +
           share + "\"" + more + "/>";
}

// Carries no user and no password, unlike the SMB form; the journal line of an NFS mount
// accordingly names neither.
std::string nfsShare(const std::string& share, const std::string& more = "")
{
    return "<nas-share servername=\"srv\" sharepath=\"" + share + "\" type=\"nfs\" id=\"" + share + "\"" + more + "/>";
}

// The attributes follow the opcode directly, so a text that is not empty must begin with a blank,
// as " prefix=\"P\"" does.
std::string nasRequest(const std::string& opcode, const std::string& attributes, const std::string& children)
{
    return "<storagemgmt opcode=\"" + opcode + "\"" + attributes + ">" + children + "</storagemgmt>";
}

// The text in "more" continues the catalogue's message inside the same attribute, so it brings its
// own punctuation: ".  Error: ..." follows the message of 5208.
std::string mountFailed(int code, const std::string& more = "")
{
    return document("<storagemgmt errorcode=\"" + std::to_string(code) + "\" message=\"" + getErrorMessage(code) +
                    more + "\" opcode=\"nasmount\" value=\"failed\"/>");
}

// Waits take no time: each stands in the journal as "sleep <ms>", in order with the disk manager's calls, and moves
// the clock on by its length.
class JournalClock : public platform::Clock {
public:
    // Building the object makes it the platform's clock and destroying it takes it out again. Two
    // of them at once would disturb each other: the first to go would remove the one still in use.
    explicit JournalClock(core_testing::CallJournal& journal) : journal_(journal) { platform::setClock(this); }
    ~JournalClock() override { platform::setClock(nullptr); }
    std::chrono::system_clock::time_point now() override
    {
        // Real time plus the skipped time. Both clocks add the same sum, so a wait of 5000 ms
        // moves a deadline on either of them by 5 s, while real time still runs underneath.
        return std::chrono::system_clock::now() + std::chrono::milliseconds(skippedMs_.load());
    }
    std::chrono::steady_clock::time_point steadyNow() override
    {
        return std::chrono::steady_clock::now() + std::chrono::milliseconds(skippedMs_.load());
    }
    void sleepFor(std::chrono::milliseconds duration) override
    {
        // The tests compare this text literally: a wait of any other length than 5000 ms fails a
        // comparison of the whole journal and is not counted by waits().
        journal_.record("sleep " + std::to_string(duration.count()));
        skippedMs_ += duration.count();
    }

private:
    core_testing::CallJournal& journal_;
    // Atomic, so that one thread may read the time while another one waits, without a lock.
    std::atomic<int64_t> skippedMs_{0};
};

// This platform's disk manager on the link's platform root; it mounts SMB shares only when told to.
class HostManager : public OsdepVdsManager {
public:
    // Reports success without looking at the disks of the machine that runs the tests.
    int reenumerate(bool, bool, bool, bool) override { return 0; }
    bool supportsSmbMount() override { return smbMount; }
    // False stands for the host that refuses SMB mounts. A test sets it to true before the request
    // runs to see the manager's own mount folders.
    bool smbMount = false;
};

class NasJobTest : public StorageJobTest {
protected:
    // The one reply of a NAS request (the job has no connector: nothing goes to a service).
    std::string nasReply(const std::string& request)
    {
        // For tests that need nothing from the job beforehand. Those that must first place files
        // or a manager under the link's root call makeJob() and then nasReplyMade().
        const Lines messages = run(request, {});
        EXPECT_EQ(1u, messages.size()) << request;
        // A failed EXPECT lets the test go on, so a missing reply becomes an empty text here;
        // indexing the empty list would be undefined.
        return messages.empty() ? std::string() : messages[0];
    }
    // Needs a makeJob() before it: the caller has by then prepared the folders, controller or disk
    // manager that the request is to meet.
    std::string nasReplyMade(const std::string& request)
    {
        const Lines messages = runMade(request);
        EXPECT_EQ(1u, messages.size()) << request;
        return messages.empty() ? std::string() : messages[0];
    }
    Lines calls() const { return journal_.calls(); }
    // Only the waits, taken from the same journal that holds the disk manager's calls.
    Lines waits() const { return journal_.callsStartingWith("sleep 5000"); }
    bool logged(const std::string& text) { return log_.text().find(text) != std::string::npos; }
    // A folder on drive D: of the link made last, as the agent names it and as this machine holds it.
    fs::path onD(const std::string& rest) const { return fs::path(link_->host().root()) / "drives/D" / rest; }

    // Makes the shares mount and the exports export.
    void scriptCapable()
    {
        // The flags only say what the manager is able to do. The client check needs an answer of
        // its own, and one entry is enough for the single NFS share that a mount test checks here.
        diskManager_.nfsMount = diskManager_.smbMount = true;
        diskManager_.nfsExport = diskManager_.smbExport = true;
        diskManager_.nasAnswers["checkNasClient"] = {0};
    }

    // Keeps a reference to the inherited journal. As a member of the derived class it is built
    // after the journal and destroyed before it, so no wait is recorded in a journal that is gone.
    JournalClock clock{journal_};
};

// This host's own disk manager on the platform root of a new link, installed while the object lives.
class OnThisHost {
public:
    // The job must have been made already, since the root is that of its link. The manager is
    // initialized before it is installed, so a request never meets it half set up.
    OnThisHost(const std::string& root, disk_testing::RecordingVdsManager& restore) : restore_(restore)
    {
        fs::create_directories(fs::path(root) / "drives/C/Windows");
        EXPECT_EQ(0, manager.initialize());
        // The manager names its mount root as the agent does; hostPath() turns that into the path
        // on this machine, where the entries can be listed.
        mountRoot = fs::path(platform::hostPath(manager.getMountRoot()));
        setVdsManager(&manager);
    }
    ~OnThisHost()
    {
        // The recording manager goes back first, so the installed manager is never one that has
        // been uninitialized.
        setVdsManager(&restore_);
        manager.uninitialize();
    }
    // The order of the names is unspecified, which is enough for tests that expect no entry or
    // exactly one. Throws when the mount root does not exist.
    std::vector<std::string> mountRootEntries() const
    {
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(mountRoot))
            names.push_back(entry.path().filename().string());
        return names;
    }

    HostManager manager;
    fs::path mountRoot;

private:
    // Only a reference: the recording manager must outlive this object, because the destructor
    // installs it again.
    disk_testing::RecordingVdsManager& restore_;
};

TEST_F(NasJobTest, OnThisHostAMountFailsAtOnceAndLeavesNoFolder)
{
    struct Row {
        std::string share;
        std::string reply;
    };
    // Both kinds end in 5208, but only the SMB reply adds the text of a system error; the NFS
    // reply stops after the catalogue's message.
    const Row rows[] = {
        {smbShare("a"), mountFailed(5208, ".  Error: The request is not supported [ERROR_NOT_SUPPORTED]")},
        {nfsShare("a"), mountFailed(5208)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.share);
        makeJob({});
        // Built after makeJob(), whose link supplies the root, and destroyed at the end of each
        // turn, so the next job starts with the recording manager installed again.
        OnThisHost host(link_->host().root(), diskManager_);
        // Drops whatever setting up has recorded, so that only the request itself is judged.
        journal_.clear();
        EXPECT_EQ(row.reply, nasReplyMade(nasRequest("nasmount", " prefix=\"P\"", row.share)));
        // The job quits once, with 1 after a failure; the tests of successful requests expect 0.
        EXPECT_EQ(std::vector<int>{1}, controller_->quits);
        // No attempt and no wait: the clock did not move.
        EXPECT_EQ(Lines{}, waits());
        EXPECT_EQ(std::vector<std::string>{}, host.mountRootEntries());
        // 5208 is also the answer to a mount that was tried and failed. The log text shows that
        // the refusal came from the host's lack of support.
        EXPECT_TRUE(logged("this host mounts no"));
    }
}

TEST_F(NasJobTest, TheRequestIsCheckedBeforeAnythingIsMounted)
{
    // With a manager that would mount everything, a check that was skipped shows up as a
    // successful mount.
    scriptCapable();
    struct Row {
        const char* name;
        std::string request;
        int code;
    };
    // 5204 answers a bad prefix, 5205 a request without a share and 5206 a bad share. The order
    // shows too: the prefix is judged before the shares, and a valid first share is not mounted
    // when the second one is bad. A comma in a value is refused because it would start another
    // mount option.
    const Row rows[] = {
        {"no prefix", nasRequest("nasmount", "", smbShare("a")), 5204},
        {"empty prefix", nasRequest("nasmount", " prefix=\"\"", smbShare("a")), 5204},
        // The prefix names a folder: it stays one plain name.
        {"prefix with a path", nasRequest("nasmount", " prefix=\"a\\..\\b\"", smbShare("a")), 5204},
        {"prefix with a blank", nasRequest("nasmount", " prefix=\"a b\"", smbShare("a")), 5204},
        {"an empty prefix before invalid shares", nasRequest("nasmount", "", "<nas-share/>"), 5204},
        {"no share", nasRequest("nasmount", " prefix=\"P\"", "<other/>"), 5205},
        {"a second share without servername",
         nasRequest("nasmount", " prefix=\"P\"", smbShare("a") + "<nas-share sharepath=\"b\" type=\"cifs\"/>"), 5206},
        {"a property without a value",
         nasRequest("nasmount", " prefix=\"P\"", "<nas-share servername=\"s\" sharepath=\"b\" type=\"nfs\">"
                                               "<nas-mount-prop propName=\"ro\"/></nas-share>"),
         5206},
        {"a negative size",
         nasRequest("nasmount", " prefix=\"P\"", smbShare("a") + "<nas-share servername=\"s\" sharepath=\"b\" type=\"nfs\">"
                                                               "<nas-mount-prop propName=\"rsize\" propValue=\"-1\"/></nas-share>"),
         5206},
        {"a value adding options",
         nasRequest("nasmount", " prefix=\"P\"", "<nas-share servername=\"s\" sharepath=\"b\" type=\"cifs\">"
                                               "<nas-mount-prop propName=\"domain\" propValue=\"C,uid=0\"/></nas-share>"),
         5206},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        journal_.clear();
        EXPECT_EQ(mountFailed(row.code), nasReply(row.request));
        // Not even a mount point has been reserved, so a refused request leaves nothing to undo.
        EXPECT_EQ(Lines{}, calls());
    }
}

// A request whose text is gone by the time the state reads it.
class EmptyTextController : public TestController {
public:
    using TestController::TestController;
    std::string getRequestText() const override { return std::string(); }
};

TEST_F(NasJobTest, AnEmptyRequestTextIsAnsweredUnparsable)
{
    // The unmount and the unexport fail without a message, and the unexport answers under the
    // opcode "nasexport".
    const struct {
        const char* opcode;
        std::string reply;
    } rows[] = {
        {"nasmount", mountFailed(5001)},
        {"nasmounttest", reply("nasmounttest", "failed", "message=\"" + getErrorMessage(5001) + "\" ")},
        {"nasunmount", reply("nasunmount", "failed")},
        {"nasexport", reply("nasexport", "failed", "message=\"" + getErrorMessage(5001) + "\" ")},
        {"nasunexportall", reply("nasexport", "failed")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.opcode);
        makeJob({});
        // The old controller goes before the new one is made. With the assignment alone, the new
        // one would be built while the old one still existed on the same session.
        controller_.reset();
        controller_ = std::make_unique<EmptyTextController>(link_->session(), std::vector<ServiceProvider*>{});
        EXPECT_EQ(row.reply, nasReplyMade(nasRequest(row.opcode, " prefix=\"P\"", smbShare("a"))));
        EXPECT_EQ(std::vector<int>{1}, controller_->quits);
    }
}

// The reply lists the shares in reverse, b before a, although a is mounted first, as the journal
// shows.
TEST_F(NasJobTest, SharesMountedAreAnsweredLastFirstAtTheirMountPoints)
{
    scriptCapable();
    EXPECT_EQ(document("<storagemgmt errorcode=\"0\" opcode=\"nasmount\" value=\"OK\">"
                       "<nas-mount id=\"b\" mountpoint=\"M:\\mp2\" servername=\"srv\" sharepath=\"b\"/>"
                       "<nas-mount id=\"a\" mountpoint=\"M:\\mp1\" servername=\"srv\" sharepath=\"a\"/></storagemgmt>"),
              nasReply(nasRequest("nasmount", " prefix=\"P\"", nfsShare("a") + smbShare("b"))));
    EXPECT_EQ(std::vector<int>{0}, controller_->quits);
    // One share is finished before the next one asks for a mount point. The prefix P becomes the
    // job name "nasapp_P_". The NFS share is mounted at once, the SMB share only after a wait of 5
    // s.
    EXPECT_EQ((Lines{"getNextFreeMountPoint job=nasapp_P_",
                     std::string("mountNfsShare srv:a at=M:\\mp1 options=") + kNfsDefaults,
                     "getNextFreeMountPoint job=nasapp_P_", "sleep 5000",
                     "mountSmbShare //srv/b user=u password=pw at=M:\\mp2 options=" + std::string(kSmbDefaults)}),
              calls());
}

TEST_F(NasJobTest, OnTheHostsManagerAShareGetsAFolderNamedAfterThePrefix)
{
    makeJob({});
    OnThisHost host(link_->host().root(), diskManager_);
    // Without this the manager refuses the share before any folder is left behind.
    host.manager.smbMount = true;
    const std::string answer = nasReplyMade(nasRequest("nasmount", " prefix=\"P\"", smbShare("a")));
    // The folder's name ends in digits that cannot be known beforehand, so it is read from the
    // disk and the expected reply is built from it.
    const std::vector<std::string> folders = host.mountRootEntries();
    // Has to stop the test on failure, since the lines below read the first entry.
    ASSERT_EQ(1u, folders.size());
    // The job name "nasapp_P_" is followed by "_mountpoint_", hence the two underscores, and then
    // by at least 14 digits.
    EXPECT_TRUE(std::regex_match(folders[0], std::regex("nasapp_P__mountpoint_[0-9]{14,}"))) << folders[0];
    EXPECT_EQ(document("<storagemgmt errorcode=\"0\" opcode=\"nasmount\" value=\"OK\"><nas-mount id=\"a\" mountpoint=\"" +
                       host.manager.getMountRoot() + "\\" + folders[0] +
                       "\" servername=\"srv\" sharepath=\"a\"/></storagemgmt>"),
              answer);
    // A successful mount leaves its folder in place. This removes only an empty folder and throws
    // on a filled one.
    fs::remove(host.mountRoot / folders[0]);
}

TEST_F(NasJobTest, ASecondShareThatFailsUndoesTheFirst)
{
    scriptCapable();
    // The answers are used up in the order of the calls: 0 mounts share a, then each of the three
    // attempts at share b takes one 1326.
    diskManager_.nasAnswers["mountSmbShare"] = {0, 1326, 1326, 1326};
    EXPECT_EQ(mountFailed(5208, ".  Error: " + SystemError(1326).message()),
              nasReply(nasRequest("nasmount", " prefix=\"P\"", smbShare("a") + smbShare("b"))));
    EXPECT_EQ(std::vector<int>{1}, controller_->quits);
    // SMB waits before each attempt: 15 s for the share that failed.
    const std::string second = "mountSmbShare //srv/b user=u password=pw at=M:\\mp2 options=" + std::string(kSmbDefaults);
    // The undoing runs backwards. Share b was never mounted, so its mount point M:\mp2 is only
    // released; share a is unmounted first and then M:\mp1 is released.
    EXPECT_EQ((Lines{"getNextFreeMountPoint job=nasapp_P_", "sleep 5000",
                     "mountSmbShare //srv/a user=u password=pw at=M:\\mp1 options=" + std::string(kSmbDefaults),
                     "getNextFreeMountPoint job=nasapp_P_", "sleep 5000", second, "sleep 5000", second, "sleep 5000",
                     second, "releaseMountPoint M:\\mp2 force=false job= dir=", "unmountSmbShare M:\\mp1",
                     "releaseMountPoint M:\\mp1 force=false job= dir="}),
              calls());

    // NFS waits after each failed attempt, the last one included.
    journal_.clear();
    // One 5 for each of the three attempts. The mount point is now M:\mp3, because the same disk
    // manager goes on counting from the first request.
    diskManager_.nasAnswers["mountNfsShare"] = {5, 5, 5};
    EXPECT_EQ(mountFailed(5208), nasReply(nasRequest("nasmount", " prefix=\"P\"", nfsShare("a"))));
    const std::string nfs = std::string("mountNfsShare srv:a at=M:\\mp3 options=") + kNfsDefaults;
    EXPECT_EQ((Lines{"getNextFreeMountPoint job=nasapp_P_", nfs, "sleep 5000", nfs, "sleep 5000", nfs, "sleep 5000",
                     "releaseMountPoint M:\\mp3 force=false job= dir="}),
              calls());
}

TEST_F(NasJobTest, AccessDeniedNamesTheUser)
{
    scriptCapable();
    // With code 5 the reply adds a sentence naming the user after the system error's text. Other
    // codes, such as the 1326 of the test before, get the system error alone.
    diskManager_.nasAnswers["mountSmbShare"] = {5, 5, 5};
    EXPECT_EQ(mountFailed(5208, ".  Error: " + SystemError(5).message() +
                                    ".  The specified user, u, may not have sufficient privileges to mount the share "
                                    "or the credentials may be invalid"),
              nasReply(nasRequest("nasmount", " prefix=\"P\"", smbShare("a"))));
}

TEST_F(NasJobTest, OpaqueOptionsAreTheWholeOptionTextAndAreLoggedWithoutSecrets)
{
    scriptCapable();
    // The property replaces the default options instead of adding to them: nothing of kSmbDefaults
    // appears in the mount call below.
    const std::string share = "<nas-share servername=\"srv\" sharepath=\"a\" type=\"cifs\" username=\"u\" "
                              "password=\"pw\" id=\"a\"><nas-mount-prop propName=\"opaqueoptions\" "
                              "propValue=\"rw,vers=3,password=topsecret\"/></nas-share>";
    EXPECT_NE(std::string::npos, nasReply(nasRequest("nasmount", " prefix=\"P\"", share)).find("value=\"OK\""));
    // The disk manager must get the real password, or the mount could not work; only the log hides
    // it.
    EXPECT_TRUE(journal_.contains("mountSmbShare //srv/a user=u password=pw at=M:\\mp1 options=rw,vers=3,password=topsecret"));
    EXPECT_TRUE(logged("NasMount::mountSMB: Opaque options rw,vers=3,password=*********"));
    // Searches the whole log, so a password written by any other step of the request fails the
    // test as well.
    EXPECT_FALSE(logged("topsecret"));
}

TEST_F(NasJobTest, AClientMountPointIsUsedWhenItIsAnEmptyFolderOrMissing)
{
    scriptCapable();
    makeJob({});
    fs::create_directories(onD("nas/empty"));
    EXPECT_EQ(document("<storagemgmt errorcode=\"0\" opcode=\"nasmount\" value=\"OK\"><nas-mount id=\"a\" "
                       "mountpoint=\"D:\\nas\\empty\" servername=\"srv\" sharepath=\"a\"/></storagemgmt>"),
              nasReplyMade(nasRequest("nasmount", " prefix=\"P\"",
                                      smbShare("a", " clientmountpoint=\"D:\\nas\\empty\""))));
    // The folder existed already, so nothing was created and there was no error, which gives code
    // 0. The line is only logged and the mount goes on.
    EXPECT_TRUE(logged("NasMount::mountNas: Failed to create mountpoint. Error code: 0"));
    // The client's own folder takes the place of the disk manager's mount point, so none is
    // reserved.
    EXPECT_FALSE(journal_.contains("getNextFreeMountPoint job=nasapp_P_"));

    // Missing folders are made; when the mount fails, they go again.
    makeJob({});
    // A new job has a new link, and onD() now points below its root. Only the drive itself is
    // made; the request has to create the folders.
    fs::create_directories(onD(""));
    // Share a mounts with the 0; the three attempts at share b fail with 31, which undoes both.
    diskManager_.nasAnswers["mountSmbShare"] = {0, 31, 31, 31};
    EXPECT_EQ(mountFailed(5208, ".  Error: " + SystemError(31).message()),
              nasReplyMade(nasRequest("nasmount", " prefix=\"P\"",
                                      smbShare("a", " clientmountpoint=\"D:\\new\\a\"") +
                                          smbShare("b", " clientmountpoint=\"D:\\new\\b\\c\""))));
    EXPECT_TRUE(journal_.contains("unmountSmbShare D:\\new\\a"));
    EXPECT_TRUE(fs::exists(onD("")));
    // D:\new was made for share a and used again for D:\new\b\c. It can only go once both shares
    // have been undone, while the drive's root, which was there before, stays.
    EXPECT_FALSE(fs::exists(onD("new")));
}

TEST_F(NasJobTest, AClientMountPointThatCouldLeadElsewhereIsRefused)
{
    scriptCapable();
    // In order: a path without a drive, one with a root but no drive, a bare drive, a path with
    // "..", a path through a link, the link itself, a folder that is not empty and a plain file.
    const char* refused[] = {"nas\\a", "\\nas\\a", "D:", "D:\\nas\\..\\..\\a", "D:\\link\\a", "D:\\link",
                             "D:\\full", "D:\\plainfile"};
    for (const char* path : refused) {
        SCOPED_TRACE(path);
        makeJob({});
        fs::create_directories(onD("full"));
        std::ofstream(onD("full/file")) << "x";
        std::ofstream(onD("plainfile")) << "x";
        fs::create_directories(onD("elsewhere"));
        // A folder made below the link would really appear in "elsewhere", which is what the check
        // on "elsewhere/a" looks for.
        fs::create_directory_symlink(onD("elsewhere"), onD("link"));
        journal_.clear();
        EXPECT_EQ(mountFailed(5207), nasReplyMade(nasRequest("nasmount", " prefix=\"P\"",
                                                             smbShare("a", std::string(" clientmountpoint=\"") + path +
                                                                               "\""))));
        EXPECT_EQ(Lines{}, journal_.callsStartingWith("mountSmbShare"));
        EXPECT_FALSE(fs::exists(onD("elsewhere/a")));
        // The path D:\nas\..\..\a must be refused before its first part is created, so "nas" may
        // not exist afterwards.
        EXPECT_FALSE(fs::exists(onD("nas")));
        // What stood at a refused mount point is left as it was, both the filled folder and the
        // plain file.
        EXPECT_TRUE(fs::exists(onD("full/file")));
        EXPECT_TRUE(fs::is_regular_file(onD("plainfile")));
    }
}

TEST_F(NasJobTest, AMountTestOfAnNfsShareOnThisHostFailsAtTheClientCheck)
{
    EXPECT_EQ(reply("nasmounttest", "failed", "message=\"" + getErrorMessage(5208) + "\" "),
              nasReply(nasRequest("nasmounttest", " prefix=\"P\"", nfsShare("a"))));
    // The mount point is reserved before the client is checked, so it has to be released although
    // nothing was mounted.
    EXPECT_EQ((Lines{"getNextFreeMountPoint job=nasapp_P_", "checkNasClient",
                     "releaseMountPoint M:\\mp1 force=false job= dir="}),
              calls());
}

TEST_F(NasJobTest, AMountTestTestsEachShareAndReleasesEveryMountPoint)
{
    scriptCapable();
    EXPECT_EQ(reply("nasmounttest", "OK"),
              nasReply(nasRequest("nasmounttest", " prefix=\"P\"", nfsShare("a") + smbShare("b"))));
    // Each share is mounted, tested, unmounted and released before the next begins, so no two are
    // mounted together. Only the NFS share has its client and server checked. The SMB share is
    // mounted without the wait that a "nasmount" makes before each attempt.
    EXPECT_EQ((Lines{"getNextFreeMountPoint job=nasapp_P_", "checkNasClient", "checkNasMountPoint srv",
                     std::string("mountNfsShare srv:a at=M:\\mp1 options=") + kNfsDefaults, "testNasIo M:\\mp1",
                     "unmountNfsShare M:\\mp1", "releaseMountPoint M:\\mp1 force=false job= dir=",
                     "getNextFreeMountPoint job=nasapp_P_",
                     "mountSmbShare //srv/b user=u password=pw at=M:\\mp2 options=" + std::string(kSmbDefaults),
                     "testNasIo M:\\mp2", "unmountSmbShare M:\\mp2",
                     "releaseMountPoint M:\\mp2 force=false job= dir="}),
              calls());
}

TEST_F(NasJobTest, AFailedIoTestIsAnsweredWithItsCodesMessageAndTheTestedSharesAreReleased)
{
    scriptCapable();
    // Share a passes its test and share b fails with 1117.
    diskManager_.nasAnswers["testNasIo"] = {0, 1117};
    EXPECT_EQ(reply("nasmounttest", "failed", "message=\"" + getErrorMessage(1117) + "\" "),
              nasReply(nasRequest("nasmounttest", " prefix=\"P\"", smbShare("a") + smbShare("b") + smbShare("c"))));
    EXPECT_EQ(std::vector<int>{1}, controller_->quits);
    EXPECT_EQ((Lines{"releaseMountPoint M:\\mp1 force=false job= dir=", "releaseMountPoint M:\\mp2 force=false job= dir="}),
              journal_.callsStartingWith("releaseMountPoint"));
    // Share b is unmounted too: its mount had worked and only its test failed.
    EXPECT_EQ((Lines{"unmountSmbShare M:\\mp1", "unmountSmbShare M:\\mp2"}), journal_.callsStartingWith("unmount"));
    // Two mount points for three shares: the first failure ends the request, and share c is never
    // touched.
    EXPECT_EQ(2u, journal_.callsStartingWith("getNextFreeMountPoint").size());

    // A mount that fails: SMB waits after each failed attempt here.
    journal_.clear();
    diskManager_.nasAnswers["mountSmbShare"] = {53, 53, 53};
    // A failed mount is answered with the message of 5208 and not with that of its own code 53,
    // whereas a failed IO test passes its own code on.
    EXPECT_EQ(reply("nasmounttest", "failed", "message=\"" + getErrorMessage(5208) + "\" "),
              nasReply(nasRequest("nasmounttest", " prefix=\"P\"", smbShare("a"))));
    const std::string mount = "mountSmbShare //srv/a user=u password=pw at=M:\\mp3 options=" + std::string(kSmbDefaults);
    EXPECT_EQ((Lines{"getNextFreeMountPoint job=nasapp_P_", mount, "sleep 5000", mount, "sleep 5000", mount,
                     "sleep 5000", "releaseMountPoint M:\\mp3 force=false job= dir="}),
              calls());
}

TEST_F(NasJobTest, AnUnmountRequestIsOnlyChecked)
{
    struct Row {
        std::string request;
        std::string reply;
    };
    // A snapname, a prefix or a valid share is enough by itself. Without any of them the request
    // fails, and an incomplete share fails it even beside a snapname.
    const Row rows[] = {
        {"<storagemgmt opcode=\"nasunmount\" snapname=\"s1\"/>", reply("nasunmount", "OK")},
        {"<storagemgmt opcode=\"nasunmount\" prefix=\"P\"/>", reply("nasunmount", "OK")},
        {nasRequest("nasunmount", "", smbShare("a")), reply("nasunmount", "OK")},
        {"<storagemgmt opcode=\"nasunmount\"/>", reply("nasunmount", "failed")},
        {nasRequest("nasunmount", " snapname=\"s1\"", "<nas-share servername=\"s\"/>"), reply("nasunmount", "failed")},
    };
    for (const Row& row : rows) {
        journal_.clear();
        EXPECT_EQ(row.reply, nasReply(row.request)) << row.request;
        EXPECT_EQ(Lines{}, calls()) << row.request;
    }
}

// Two volumes in two "modifyexports"; the first with two NFS rules and an SMB rule, the second without rules.
const char kExportRequest[] =
    "<storagemgmt opcode=\"nasexport\"><modifyexports><exportvolume objectid=\"o1\" mountpoint=\"E:\\v1\" "
    "subdirpath=\"d\"><exportrule protocol=\"nfs\" exportedname=\"n1\"><client name=\"h1\"/><client name=\"h2\"/>"
    "</exportrule><exportrule protocol=\"nfs\"><client name=\"h3\"/></exportrule><exportrule protocol=\"NFS\" "
    "exportedname=\"s1\"><user name=\"bob\" uuid=\"S-1-5-21-77\"/></exportrule></exportvolume></modifyexports>"
    "<other/><modifyexports><exportvolume allvolumes=\"true\" objectid=\"o2\" mountpoint=\"E:\\v2\"/></modifyexports>"
    "</storagemgmt>";
// The attributes stand in a different order than in the request, where the protocol comes first.
// This is the form in which the rule reaches the disk manager and returns in the reply.
const char kSmbRuleText[] = "<exportrule exportedname=\"s1\" protocol=\"NFS\"><user name=\"bob\" uuid=\"S-1-5-21-77\"/>"
                            "</exportrule>";

// Uses the recording manager without scriptCapable(), so it can neither export nor unexport.
TEST_F(NasJobTest, OnThisHostExportsAreRefusedBeforeTheDiskManagerIsAsked)
{
    EXPECT_EQ(reply("nasexport", "failed", "message=\"" + getErrorMessage(697) + "\" "), nasReply(kExportRequest));
    EXPECT_EQ(std::vector<int>{1}, controller_->quits);
    std::string unexport = kExportRequest;
    // The 9 is the length of "nasexport", whose first occurrence in the request is the opcode.
    unexport.replace(unexport.find("nasexport"), 9, "nasunexportall");
    EXPECT_EQ(reply("nasexport", "failed"), nasReply(unexport));
    EXPECT_EQ(Lines{}, calls());
}

TEST_F(NasJobTest, EveryVolumeIsCheckedThenExportedAndTheRulesInForceAnsweredLastFirst)
{
    scriptCapable();
    // Two answers for each call, one per volume. The assignment replaces the whole table, so the
    // answer set by scriptCapable() is gone as well.
    diskManager_.nasAnswers = {{"exportNfsShare", {0, 0}}, {"getNfsExports", {0, 0}},
                               {"exportSmbShare", {0, 0}}, {"getSmbExports", {0, 0}}};
    // The key is the mount point, a slash and the subfolder. E:\v2 has no rules listed, so its
    // element in the reply is empty.
    diskManager_.listedNfsRules["E:\\v1/d"] = {"<exportrule exportedname=\"n1\" protocol=\"nfs\"/>"};
    diskManager_.listedSmbRules["E:\\v1/d"] = {kSmbRuleText};
    // Volumes come last first, and inside E:\v1 the SMB rule stands before the NFS rule, although
    // the NFS exports are listed first.
    EXPECT_EQ(document(std::string("<storagemgmt opcode=\"nasexport\" value=\"OK\"><exportedmap>"
                                   "<exportvolume allvolumes=\"true\" mountpoint=\"E:\\v2\" objectid=\"o2\"/>"
                                   "<exportvolume allvolumes=\"false\" mountpoint=\"E:\\v1\" objectid=\"o1\" "
                                   "subdirpath=\"d\">") +
                       kSmbRuleText + "<exportrule exportedname=\"n1\" protocol=\"nfs\"/></exportvolume>"
                                      "</exportedmap></storagemgmt>"),
              nasReply(kExportRequest));
    EXPECT_EQ(std::vector<int>{0}, controller_->quits);
    // The last NFS rule's clients first; "NFS" in capitals is an SMB rule.
    const std::string clients = "[<client name=\"h3\"/>,<client name=\"h1\"/>,<client name=\"h2\"/>]";
    const std::string rules = std::string("[") + kSmbRuleText + "]";
    // Both volumes are prepared or cleared and then validated before the first export. E:\v2 has
    // no rules and still passes through every step, with empty lists.
    EXPECT_EQ((Lines{"prepareVolumeExport E:\\v1", "clearVolumeExport E:\\v2", "validateNfsExports E:\\v1/d " + clients,
                     "validateSmbExports E:\\v1/d " + rules, "validateNfsExports E:\\v2 []", "validateSmbExports E:\\v2 []",
                     "exportNfsShare E:\\v1 E:\\v1/d " + clients + " flag=1", "getNfsExports E:\\v1/d",
                     "exportSmbShare E:\\v1 E:\\v1/d " + rules + " flag=1", "getSmbExports E:\\v1/d",
                     "exportNfsShare E:\\v2 E:\\v2 [] flag=1", "getNfsExports E:\\v2",
                     "exportSmbShare E:\\v2 E:\\v2 [] flag=1", "getSmbExports E:\\v2"}),
              calls());
    // Identifiers of an export request are secrets of the appliance's: the request's log form hides them.
    const std::string masked = maskRequestForLog(kExportRequest);
    EXPECT_EQ(std::string::npos, masked.find("S-1-5-21-77"));
    EXPECT_NE(std::string::npos, masked.find("uuid=\"***********\""));
    EXPECT_FALSE(logged("S-1-5-21-77"));
}

TEST_F(NasJobTest, ARuleRefusedLeavesEveryVolumeUnexported)
{
    scriptCapable();
    // The first volume passes and the second is refused with 3, which shows that even a volume
    // with valid rules waits for the checks of the others.
    diskManager_.nasAnswers["validateNfsExports"] = {0, 3};
    diskManager_.exportCheckText = "client h9 unknown";
    EXPECT_EQ(reply("nasexport", "failed", "message=\"" + getErrorMessage(3) + "\" "), nasReply(kExportRequest));
    // The prefix "export" covers both the NFS and the SMB export calls.
    EXPECT_EQ(Lines{}, journal_.callsStartingWith("export"));
    EXPECT_TRUE(logged("NasExport::exportShare: Failed validating NFS exports - 3 - client h9 unknown"));

    // An export or a listing that fails fails the request with its answer.
    for (const char* call : {"exportNfsShare", "getNfsExports", "exportSmbShare", "getSmbExports"}) {
        SCOPED_TRACE(call);
        // Filled again on each turn, so that answers left unused after the last failure do not
        // shift those of the next request. It also drops the refusal scripted above.
        diskManager_.nasAnswers = {{"exportNfsShare", {0, 0}}, {"getNfsExports", {0, 0}},
                                   {"exportSmbShare", {0, 0}}, {"getSmbExports", {0, 0}}};
        // The first volume gets through this call and the second one fails at it.
        diskManager_.nasAnswers[call] = {0, 1168};
        EXPECT_EQ(reply("nasexport", "failed", "message=\"" + getErrorMessage(1168) + "\" "), nasReply(kExportRequest));
    }
}

TEST_F(NasJobTest, AnExportRequestWithoutVolumesIsAnsweredMissingShares)
{
    scriptCapable();
    // The second request does hold an "exportvolume", but outside "modifyexports", where it does
    // not count.
    for (const char* request : {"<storagemgmt opcode=\"nasexport\"/>",
                                "<storagemgmt opcode=\"nasexport\"><modifyexports/><exportvolume/></storagemgmt>"}) {
        EXPECT_EQ(reply("nasexport", "failed", "message=\"Talvoro Connector: Missing NAS shares\" "), nasReply(request));
        EXPECT_EQ(reply("nasexport", "failed"),
                  nasReply(std::string(request).replace(std::string(request).find("nasexport"), 9, "nasunexportall")));
    }
    EXPECT_EQ(Lines{}, calls());
}

TEST_F(NasJobTest, AVolumeWhoseSubFolderClimbsOutOfItIsRefusedBeforeAnythingIsAsked)
{
    const std::string invalid = "message=\"" + getErrorMessage(5206) + "\" ";
    // False must come first, because scriptCapable() stays in force. On a host that cannot export,
    // 5206 instead of 697 shows that the subfolder is checked before the host's abilities.
    for (const bool capable : {false, true}) {
        // Both kinds of slash separate the parts. A ".." is refused wherever it stands, even in
        // "d\..", which would lead back to the mount point and not out of it.
        for (const char* subdir : {"..", "..\\..\\Windows", "d/../../e", "d\\..", "../"}) {
            SCOPED_TRACE(subdir);
            if (capable)
                scriptCapable();
            std::string request = kExportRequest;
            // 14 is the length of subdirpath="d", quotes included.
            request.replace(request.find("subdirpath=\"d\""), 14, std::string("subdirpath=\"") + subdir + "\"");
            EXPECT_EQ(reply("nasexport", "failed", invalid), nasReply(request));
            request.replace(request.find("nasexport"), 9, "nasunexportall");
            EXPECT_EQ(reply("nasexport", "failed"), nasReply(request));
            EXPECT_EQ(Lines{}, calls());
        }
    }
    // Names that only hold dots are names.
    ExportVolume volume;
    volume.mountPoint = "E:\\v1";
    // An empty text and "." mean the mount point itself and are accepted; only a part that is
    // exactly ".." counts as climbing.
    for (const char* subdir : {"", "d", "..d", "d..", "...", "a/.../b", "."}) {
        volume.subdirPath = subdir;
        EXPECT_TRUE(volume.isSubdirBelowMountPoint()) << subdir;
    }
}

TEST_F(NasJobTest, UnexportAllRemovesEveryVolumesExportsAndAnswersAsAnExport)
{
    scriptCapable();
    diskManager_.nasAnswers["unexportShare"] = {0, 0};
    std::string request = kExportRequest;
    request.replace(request.find("nasexport"), 9, "nasunexportall");
    EXPECT_EQ(reply("nasexport", "OK"), nasReply(request));
    // For each volume the export is removed first and the volume cleared afterwards. The path with
    // the subfolder goes to the first call, the bare mount point to the second.
    EXPECT_EQ((Lines{"unexportShare E:\\v1/d flag=1", "clearVolumeExport E:\\v1", "unexportShare E:\\v2 flag=1",
                     "clearVolumeExport E:\\v2"}),
              calls());

    // An unexport that fails fails the request; the other volumes are still unexported.
    journal_.clear();
    // E:\v1 fails with 1168 and is therefore not cleared, while E:\v2 still goes through both
    // steps. The one failure is enough for the whole request to be answered as failed.
    diskManager_.nasAnswers["unexportShare"] = {1168, 0};
    EXPECT_EQ(reply("nasexport", "failed"), nasReply(request));
    EXPECT_EQ((Lines{"unexportShare E:\\v1/d flag=1", "unexportShare E:\\v2 flag=1", "clearVolumeExport E:\\v2"}),
              calls());
}

} // namespace

// The browse commands getdirinfo and getsummary run by the real file-level restore service over folders of its own
// platform root, with the volumes of the image given by fake volume sets, as the appliance's end of the session
// receives their replies.
#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/flr/flr_recovery_paths.h"
#include "hostagents/zurozira/flr/flr_service.h"
#include "hostagents/zurozira/flr/restore_file_browse_handlers.h"
#include "hostagents/zurozira/flr/testing/flr_service_fixture.h"
#include "hostagents/zurozira/flr/testing/zip_readers.h"
#include "hostagents/zurozira/flr/zip_entries.h"
#include "hostagents/zurozira/model/testing/fake_restore_volume_set.h"
#include "hostagents/zurozira/session/testing/wire.h"

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of the bytes the program holds (its header is not always installed).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sys/wait.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
using flr_testing::document;
using flr_testing::outcome;
using flr_testing::within;

constexpr const char* kNoVolumes = "No applications suitable for file level restore found for backup image ";
// Both tests that use this text find it after getsummary failed for quite different reasons, so it
// proves only that the command failed; the cause is looked for in the log.
constexpr const char* kSummaryFailed = "Failed to process options for restore-browse command getsummary";

// 0 when the request succeeded, the code it failed with, or INT_MIN when it never started. It waits for the request's
// end however long that takes: a whole archive of many entries takes minutes on a loaded machine, and a request that
// never ends is the test runner's to stop.
int resultOf(ACE_Future<ExecutionContext>& started)
{
    // Two futures are waited for in turn. The first gives the context of the request; the second,
    // reached through the event of that context, gives the result when the request ends. A context
    // without an event has nothing to wait for and counts as never started.
    ExecutionContext context;
    if (started.get(context) != 0 || !context.event)
        return INT_MIN;
    ExecutionResult result;
    if (context.event->getFuture().get(result) != 0)
        return INT_MIN;
    return result.isFailed() ? result.getErrorCode() : 0;
}

// After None the link still stands between two frames, since nothing was read, and the caller may
// try again. After Broken the place in the byte stream is unknown, so callers stop reading.
enum class FrameRead { None, Frame, Broken };

// The next frame the agent sends, when one begins within idleMs. Only that wait is short: a frame that began is read
// whole, however long the agent takes between its header and its body (a frame cut at a time-out would leave the
// next read in the middle of a body, and an archive without the frames lost on the way). Broken when the link
// closed, or the frame is not one or did not complete within a minute.
FrameRead readWholeFrame(int fd, session_testing::RawFrame& frame, int idleMs)
{
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, idleMs);
        if (polled < 0 && errno == EINTR)
            continue;
        // A poll that times out gives 0, and one that fails for a reason other than a signal gives
        // -1; both are reported as None. A closed link is different: poll returns above 0 for it,
        // the read is tried, and its failure gives Broken.
        if (polled <= 0)
            return FrameRead::None;
        return session_testing::readRawFrame(fd, frame, 60000) ? FrameRead::Frame : FrameRead::Broken;
    }
}

// code is what resultOf gives: 0, the code of the failure or INT_MIN. A command that sent nothing
// has "(none)" as its reply, which the tests of failing commands compare with.
struct Answer {
    int code = 0;
    std::string reply;
};

// The names of the entries of a reply, in order.
std::vector<std::string> namesOf(const std::string& reply)
{
    std::vector<std::string> names;
    // [^>]* keeps the search inside one tag and steps over attributes that come first, such as
    // dlm. The captured text is what stands in the XML, with entities left undecoded.
    const std::regex name("<entry[^>]* name=\"([^\"]*)\"");
    for (auto match = std::sregex_iterator(reply.begin(), reply.end(), name); match != std::sregex_iterator(); ++match)
        names.push_back((*match)[1]);
    return names;
}

// Looks in the opening tag alone, so an attribute of an entry is not taken by mistake. name
// becomes part of a regular expression as it stands and must hold no characters special to one. An
// absent attribute gives "(none)", which then shows up in the failed comparison.
std::string attributeOf(const std::string& reply, const std::string& name)
{
    std::smatch match;
    if (std::regex_search(reply, match, std::regex("<restore-file[^>]* " + name + "=\"([^\"]*)\"")))
        return match[1];
    return "(none)";
}

void writeFile(const fs::path& path, size_t size) { std::ofstream(path, std::ios::binary) << std::string(size, 'x'); }

void setTime(const fs::path& path, time_t when)
{
    // Access and modification time get the same value, with no nanoseconds. For a link,
    // AT_SYMLINK_NOFOLLOW sets the time of the link itself. ASSERT_EQ leaves only this function
    // when it fails, so the calling test goes on.
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
}

// Local time for the test's zone, put back afterwards.
class TimeZone {
public:
    // TZ belongs to the whole process, so the service's threads see the zone as well; create the
    // object before the command whose times are checked. tzset makes the C library read the
    // changed variable.
    explicit TimeZone(const char* zone)
    {
        if (const char* old = std::getenv("TZ"))
            old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~TimeZone()
    {
        if (old_.empty())
            ::unsetenv("TZ");
        else
            ::setenv("TZ", old_.c_str(), 1);
        ::tzset();
    }

private:
    std::string old_;
};

// A test builds folders below drive_, calls browsing or browsingVolume to start the service, and
// then sends commands with dirInfo and summary, which both go through run. run uses real_ without
// a check, so no command may come before the service is started.
class RestoreFileBrowseTest : public flr_testing::FlrServiceFixture {
protected:
    void SetUp() override
    {
        FlrServiceFixture::SetUp();
        // The folder on this machine that stands for C:\. What a test creates as drive_ / "img" is
        // therefore C:\img to the service, and appears under that name in its log and mount
        // points.
        drive_ = platform::driveFolder(L'C');
        fs::create_directories(drive_);
    }
    void TearDown() override
    {
        // Faults go first, so that one left behind by a test that ended early can neither disturb
        // the stop below nor reach the next test.
        platform::clearFaults();
        if (real_) {
            // The service works with the session of link_, so it is stopped, seen to be closed and
            // destroyed before the base class takes its own parts down.
            real_->stop();
            EXPECT_TRUE(within(std::chrono::seconds(30), [&] { return real_->isClosed(); }));
            real_.reset();
        }
        FlrServiceFixture::TearDown();
    }

    // A volume set whose affected volumes are mounted at these mount points.
    std::shared_ptr<FakeRestoreVolumeSet> setOf(const std::vector<std::string>& mountPoints)
    {
        // The sets of one test share calls_ and are told apart there by their names: set1, set2
        // and so on, numbered in the order of creation.
        auto set = std::make_shared<FakeRestoreVolumeSet>(calls_, "set" + std::to_string(++sets_));
        for (const std::string& mountPoint : mountPoints) {
            VolumeDetails mounted;
            mounted.setMountPoint(mountPoint);
            RestoreVolumeMetadataMap map;
            map.setCurrentVolumeDetails(mounted);
            set->metadataMaps.push_back(map);
        }
        return set;
    }
    // The real service, browsing the volumes of the sets.
    FLRService& browsing(const FLRService::VolumeSets& sets)
    {
        // Assigning to real_ destroys a service made earlier, so a test that calls browsing again
        // has to stop that one and wait for its end first.
        real_ = std::make_unique<FLRService>(&link_->session(), FLRService::kOperationRestoreFile);
        EXPECT_EQ(0, real_->start());
        EXPECT_TRUE(within(std::chrono::seconds(30), [&] { return real_->isRunning(); }));
        ACE_Future<ExecutionContext> started;
        EXPECT_EQ(0, real_->initializeFileLevelRestore("", sets, {}, started, &link_->messenger()));
        EXPECT_EQ(-1, outcome(started));
        // The reply has to be taken off the link here, or the first run would read it as the
        // answer to its own command.
        EXPECT_EQ(document("<restore-file-start value=\"OK\"/>"), link_->readReply());
        return *real_;
    }
    // One volume mounted at C:\<folder>, its drive names known to the service.
    FLRService& browsingVolume(const std::string& folder)
    {
        fs::create_directories(drive_ / folder);
        FLRService& service = browsing({setOf({"C:\\" + folder})});
        EXPECT_EQ(0, dirInfo("").code);
        return service;
    }
    // The command's outcome (0 for success, else the code it failed with) and the reply it sent. The reply is read
    // while the command runs: a long one fills the link's buffer before the command can finish.
    Answer run(int (FLRService::*entry)(const std::string&, ACE_Future<ExecutionContext>&), const std::string& text)
    {
        ACE_Future<ExecutionContext> started;
        // The entry point answers 0 when it has taken the request; whether the command itself
        // worked comes later through started.
        EXPECT_EQ(0, ((*real_).*entry)(text, started));
        Answer answer;
        std::atomic<bool> finished{false};
        std::thread waiter([&] {
            answer.code = resultOf(started);
            finished = true;
        });
        std::string reply;
        for (bool last = false; reply.empty() && !last;) {
            // finished is read before the link, not after. If it was already set and 100 ms then
            // bring no frame, the command has ended without a reply. Read the other way round, a
            // reply sent just after the wait ran out and before finished was set would be missed.
            last = finished.load();
            session_testing::RawFrame frame;
            if (readWholeFrame(link_->applianceFd(), frame, 100) == FrameRead::Broken) {
                ADD_FAILURE() << "the session closed or sent a broken or unfinished frame";
                break;
            }
            reply = frame.body;
        }
        waiter.join();
        answer.reply = orNone(reply);
        if (answer.code == 0) {
            EXPECT_TRUE(wellFormed(answer.reply)) << answer.reply;
        }
        return answer;
    }
    Answer dirInfo(const std::string& attributes)
    {
        return run(&FLRService::restoreFileGetDirInfo, "<restore-file op=\"getdirinfo\" " + attributes + "/>");
    }
    Answer summary(const std::string& attributes)
    {
        return run(&FLRService::restoreFileGetSummary, "<restore-file op=\"getsummary\" " + attributes + "/>");
    }
    bool wellFormed(const std::string& text)
    {
        const fs::path file = fs::path(host_.root()) / "reply.xml";
        std::ofstream(file, std::ios::binary) << text;
        return std::system(("xmllint --noout '" + file.string() + "'").c_str()) == 0;
    }

    fs::path drive_;
    CallLogPtr calls_ = std::make_shared<CallLog>();
    int sets_ = 0;
    std::unique_ptr<FLRService> real_;
};

TEST_F(RestoreFileBrowseTest, EachAffectedVolumeAcrossTheSetsGetsTheNextDriveName)
{
    // The second set has no volumes and uses up no name: the two of set1 become drive_1 and
    // drive_2, and the one of set3 becomes drive_3.
    FLRService& service = browsing({setOf({"F:", "C:\\m\\b\\"}), setOf({}), setOf({"\\\\?\\Volume{1}\\"})});
    const Answer answer = dirInfo("");
    EXPECT_EQ(0, answer.code);
    EXPECT_EQ(document("<restore-file numentries=\"3\" op=\"getdirinfo\" totalentries=\"3\" value=\"OK\"><entries>"
                       "<entry name=\"drive_1\\\" type=\"folder\"/><entry name=\"drive_2\\\" type=\"folder\"/>"
                       "<entry name=\"drive_3\\\" type=\"folder\"/></entries></restore-file>"),
              answer.reply);
    // A mount point is kept with a backslash at its end whether or not it was given with one: F:
    // became F:\.
    EXPECT_EQ((std::map<std::string, std::string>{
                  {"drive_1\\", "F:\\"}, {"drive_2\\", "C:\\m\\b\\"}, {"drive_3\\", "\\\\?\\Volume{1}\\"}}),
              service.getMountPointMap());
    // Each set is scanned twice, then asked for its volumes.
    EXPECT_EQ(
        (std::vector<std::string>{"scanVolumes set1 0", "scanVolumes set1 1", "getRestoreVolumeMetadataMaps set1",
                                  "scanVolumes set2 0", "scanVolumes set2 1", "getRestoreVolumeMetadataMaps set2",
                                  "scanVolumes set3 0", "scanVolumes set3 1", "getRestoreVolumeMetadataMaps set3"}),
        calls_->calls);

    // A later top level (here for a drive not in the map) gives the same names.
    const Answer again = dirInfo("pathname=\"drive_7\\x\"");
    // drive_7 has no mount point, so the request falls back to the top level instead of failing.
    // The map still holds three volumes afterwards: naming them again adds nothing.
    EXPECT_EQ(0, again.code);
    EXPECT_EQ(answer.reply, again.reply);
    EXPECT_EQ(3u, service.getMountPointMap().size());
}

TEST_F(RestoreFileBrowseTest, TheTopLevelFailsWithoutVolumesOrWithAFailingScanAndSendsNothing)
{
    // Both cases use a set without volumes, so the second also shows that a failing scan comes
    // before the complaint about missing volumes: its own code 5081 is passed on and no error text
    // is set.
    struct Case {
        const char* name;
        int scanResult;
        int code;
        std::string error;
    } cases[] = {
        {"no volume mounted", 0, 1, kNoVolumes},
        {"a failing scan", 5081, 5081, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto set = setOf({});
        set->scanResult = c.scanResult;
        FLRService& service = browsing({set});
        const Answer answer = dirInfo("pathname=\"\"");
        EXPECT_EQ(c.code, answer.code);
        EXPECT_EQ("(none)", answer.reply);
        EXPECT_EQ(c.error, service.getErrorMsg());
        real_->stop();
        ASSERT_TRUE(within(std::chrono::seconds(30), [&] { return real_->isClosed(); }));
        real_.reset();
    }
}

TEST_F(RestoreFileBrowseTest, BrowsePathsMapToMountPointsAndBack)
{
    FLRService& service = browsing({});
    service.addMountPoint("drive_1\\", "C:\\m1\\");
    service.addMountPoint("drive_2\\", "C:\\m1\\a\\");
    // A drive name keeps its first mount point: this second one for drive_1 changes nothing, as
    // the paths below show.
    service.addMountPoint("drive_1\\", "C:\\ignored\\");
    RestoreFileBrowseSendFileHandler handler({}, nullptr, service);
    core_testing::LogCapture log;
    // With or without the backslash, the bare drive gives the mount point with one. An unknown
    // drive gives an empty string and a line in the log.
    EXPECT_EQ("C:\\m1\\", handler.mapToActualPath("drive_1"));
    EXPECT_EQ("C:\\m1\\", handler.mapToActualPath("drive_1\\"));
    EXPECT_EQ("C:\\m1\\a\\x.txt", handler.mapToActualPath("drive_2\\x.txt"));
    EXPECT_EQ("", handler.mapToActualPath("drive_9\\x"));
    EXPECT_NE(std::string::npos, log.text().find("Failed map drive_9\\ to actual mount point")) << log.text();
    // The first drive in name order whose mount point begins the path wins, not the longest.
    EXPECT_EQ("drive_1\\a\\b", handler.mapToBrowsePath("C:\\m1\\a\\b"));
    EXPECT_EQ("", handler.mapToBrowsePath("D:\\m1\\a"));

    EXPECT_EQ(L"C:\\a\\b", flr_paths::normalised(L"C:\\\\a//b\\"));
    EXPECT_EQ(L"C:\\", flr_paths::normalised(L"C:\\"));
    EXPECT_EQ(L"\\\\?\\C:\\", flr_paths::normalised(L"\\\\?\\C:\\"));
}

// A folder of 3 folders and 7 files, all last written at one time.
class ListingTest : public RestoreFileBrowseTest {
protected:
    void SetUp() override
    {
        RestoreFileBrowseTest::SetUp();
        const fs::path folder = drive_ / "img" / "ten";
        fs::create_directories(folder);
        // Upper and lower case are mixed so that a sort by byte value would show: it would put B
        // before a, and E.txt before d.txt.
        for (const char* name : {"a", "B", "c"})
            fs::create_directory(folder / name);
        int size = 1;
        for (const char* name : {"d.txt", "E.txt", "f", "g.bin", "h.exe", "i", "j.txt"})
            writeFile(folder / name, static_cast<size_t>(size++));
        for (const fs::directory_entry& entry : fs::directory_iterator(folder))
            setTime(entry.path(), kWhen);
        browsingVolume("img");
    }
    // 2026-12-11 15:04:05 in New York (20:04:05 UTC).
    static constexpr time_t kWhen = 1797019445;
    // The service writes times in local time, so this text holds only under the zone the test
    // sets: in December that zone has no daylight saving, and 20:04:05 UTC less five hours is
    // 03:04:05 PM.
    static constexpr const char* kDlm = "Friday, December 11, 2026 03:04:05 PM";
};

TEST_F(ListingTest, APageOfTheSortedFolderIsRepliedWithItsEndAndTotal)
{
    TimeZone zone("EST5EDT,M3.2.0,M11.1.0");
    // Positions count from 0, and maxentries marks where the page ends in the sorted folder, not
    // how long it is. From 2 up to but not including 5 gives c, d.txt and E.txt, and numentries
    // repeats the end, 5, although three entries are sent.
    const Answer answer = dirInfo("pathname=\"drive_1\\ten\" startentry=\"2\" maxentries=\"5\"");
    EXPECT_EQ(0, answer.code);
    const std::string dlm = std::string("dlm=\"") + kDlm + "\"";
    EXPECT_EQ(document("<restore-file numentries=\"5\" op=\"getdirinfo\" totalentries=\"10\" value=\"OK\"><entries>"
                       "<entry " +
                       dlm +
                       " name=\"c\" size=\"0\" type=\"folder\"/>"
                       "<entry " +
                       dlm +
                       " name=\"d.txt\" size=\"1\" type=\"file\"/>"
                       "<entry " +
                       dlm + " name=\"E.txt\" size=\"2\" type=\"file\"/></entries></restore-file>"),
              answer.reply);
}

TEST_F(ListingTest, StartAndMostEntriesSelectThePage)
{
    const std::vector<std::string> all{"a", "B", "c", "d.txt", "E.txt", "f", "g.bin", "h.exe", "i", "j.txt"};
    // Attribute values are read leniently: " +3x" is 3, "abc" is 0, and an empty value is the same
    // as none. maxentries="-1" means no limit. A start at or past the end, a negative one, and one
    // too large for 32 bits each give an empty page and not an error.
    struct Case {
        std::string attributes;
        std::string numEntries;
        std::vector<std::string> names;
    } cases[] = {
        {"", "10", all},
        {"startentry=\"\" maxentries=\"\"", "10", all},
        {"maxentries=\"0\"", "0", {}},
        {"maxentries=\"-1\" startentry=\"7\"", "10", {"h.exe", "i", "j.txt"}},
        {"maxentries=\" +3x\"", "3", {"a", "B", "c"}},
        {"startentry=\"10\"", "10", {}},
        {"startentry=\"-1\"", "10", {}},
        {"startentry=\"99999999999999\"", "10", {}},
        {"startentry=\"abc\" maxentries=\"2\"", "2", {"a", "B"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        const Answer answer = dirInfo("pathname=\"drive_1\\ten\\\" " + c.attributes);
        EXPECT_EQ(0, answer.code);
        EXPECT_EQ(c.numEntries, attributeOf(answer.reply, "numentries"));
        EXPECT_EQ("10", attributeOf(answer.reply, "totalentries"));
        EXPECT_EQ(c.names, namesOf(answer.reply));
        if (c.names.empty()) {
            EXPECT_NE(std::string::npos, answer.reply.find("<entries/>")) << answer.reply;
        }
    }
}

TEST_F(RestoreFileBrowseTest, SortOptionsOrderFoldersAndFiles)
{
    const fs::path folder = drive_ / "img" / "sorted";
    fs::create_directories(folder);
    fs::create_directory(folder / "Zeta");
    fs::create_directory(folder / "alpha");
    for (const char* name : {"a.exe", "b.txt", "c", "d.txt", "e.bin"})
        writeFile(folder / name, 1);
    browsingVolume("img");
    // The descending orders are the ascending ones turned round as a whole, so the files come
    // before the folders. Equal types are ordered by name: b.txt before d.txt. An unknown key
    // gives the plain name order, and its minus sign has no effect either.
    struct Case {
        std::string sort;
        std::vector<std::string> names;
    } cases[] = {
        {"-name", {"e.bin", "d.txt", "c", "b.txt", "a.exe", "Zeta", "alpha"}},
        {"+name", {"alpha", "Zeta", "a.exe", "b.txt", "c", "d.txt", "e.bin"}},
        // A name without "." sorts as if its extension were FILE: between EXE and TXT.
        {"type", {"alpha", "Zeta", "e.bin", "a.exe", "c", "b.txt", "d.txt"}},
        {"-type", {"d.txt", "b.txt", "c", "a.exe", "e.bin", "Zeta", "alpha"}},
        {"-bogus", {"alpha", "Zeta", "a.exe", "b.txt", "c", "d.txt", "e.bin"}},
        {"", {"alpha", "Zeta", "a.exe", "b.txt", "c", "d.txt", "e.bin"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sort);
        const Answer answer = dirInfo("pathname=\"drive_1\\sorted\" sort=\"" + c.sort + "\"");
        EXPECT_EQ(0, answer.code);
        EXPECT_EQ(c.names, namesOf(answer.reply));
    }
}

TEST_F(RestoreFileBrowseTest, SizeAndTimeSortsAndTheHiddenFolder)
{
    const fs::path folder = drive_ / "img" / "x";
    fs::create_directories(folder / ".talvoro");
    fs::create_directories(folder / ".TALVORO");
    writeFile(folder / "big", 30);
    writeFile(folder / "small", 10);
    writeFile(folder / "middle", 20);
    setTime(folder / "big", 2000000000);
    setTime(folder / "small", 1000000000);
    setTime(folder / "middle", 1500000000);
    setTime(folder / ".TALVORO", 500000000);
    browsingVolume("img");
    // The bookkeeping folder of exactly that name is never listed; one of another case is.
    EXPECT_EQ((std::vector<std::string>{".TALVORO", "big", "middle", "small"}),
              namesOf(dirInfo("pathname=\"drive_1\\x\"").reply));
    // By size the order is .TALVORO, small, middle, big, so starting at 2 leaves the last two.
    EXPECT_EQ((std::vector<std::string>{"middle", "big"}),
              namesOf(dirInfo("pathname=\"drive_1\\x\" sort=\"size\" startentry=\"2\"").reply));
    EXPECT_EQ((std::vector<std::string>{"big", "middle", "small"}),
              namesOf(dirInfo("pathname=\"drive_1\\x\" sort=\"-dlm\" maxentries=\"3\"").reply));
    // The summary counts both folders.
    EXPECT_EQ("2", attributeOf(summary("name=\"drive_1\\x\"").reply, "numsubfolders"));
}

TEST_F(RestoreFileBrowseTest, AListingKeepsAtMostFiveThousandEntries)
{
    const fs::path folder = drive_ / "img" / "many";
    fs::create_directories(folder);
    // A thousand more files than a listing keeps. The total in the reply is that of the entries
    // kept, 5000, so it does not tell how many the folder holds, and maxentries="-1" does not lift
    // the bound. Which files are kept is left open here.
    for (int i = 0; i < 6000; ++i)
        writeFile(folder / ("f" + std::to_string(i)), 0);
    browsingVolume("img");
    const Answer answer = dirInfo("pathname=\"drive_1\\many\" maxentries=\"-1\"");
    EXPECT_EQ(0, answer.code);
    EXPECT_EQ("5000", attributeOf(answer.reply, "totalentries"));
    EXPECT_EQ("5000", attributeOf(answer.reply, "numentries"));
    EXPECT_EQ(5000u, namesOf(answer.reply).size());
}

TEST_F(RestoreFileBrowseTest, TheTopLevelListsDrivesInNameOrderAlsoForAnUnknownDrive)
{
    std::vector<std::string> mountPoints;
    // Eleven volumes are needed to show that names are ordered as text: drive_10 and drive_11 come
    // between drive_1 and drive_2.
    for (int i = 1; i <= 11; ++i)
        mountPoints.push_back("C:\\v" + std::to_string(i));
    browsing({setOf(mountPoints)});
    const std::vector<std::string> order{"drive_1\\", "drive_10\\", "drive_11\\", "drive_2\\", "drive_3\\", "drive_4\\",
                                         "drive_5\\", "drive_6\\",  "drive_7\\",  "drive_8\\", "drive_9\\"};
    // No path, an unknown drive and a real path instead of a browse path all lead to the top
    // level.
    for (const char* attributes : {"", "pathname=\"drive_12\\x\"", "pathname=\"C:\\v1\""}) {
        SCOPED_TRACE(attributes);
        const Answer answer = dirInfo(attributes);
        EXPECT_EQ(0, answer.code);
        EXPECT_EQ(order, namesOf(answer.reply));
        EXPECT_EQ("11", attributeOf(answer.reply, "numentries"));
    }
}

TEST_F(RestoreFileBrowseTest, AMissingFolderOrAFileFailsTheListing)
{
    fs::create_directories(drive_ / "img");
    writeFile(drive_ / "img" / "file", 3);
    browsingVolume("img");
    core_testing::LogCapture log;
    Answer answer = dirInfo("pathname=\"drive_1\\missing\"");
    EXPECT_EQ(-1, answer.code);
    EXPECT_EQ("(none)", answer.reply);
    EXPECT_NE(std::string::npos, log.text().find("failed to find directory=C:\\img\\missing")) << log.text();
    answer = dirInfo("pathname=\"drive_1\\file\"");
    EXPECT_EQ(-1, answer.code);
    EXPECT_EQ("(none)", answer.reply);
    EXPECT_NE(std::string::npos, log.text().find("Error when enumerating directory C:\\img\\file: ")) << log.text();
}

TEST_F(RestoreFileBrowseTest, ABrowsePathThatCouldLeaveItsVolumeIsRefused)
{
    fs::create_directories(drive_ / "img" / "in");
    fs::create_directories(drive_ / "host" / "secret");
    writeFile(drive_ / "host" / "secret" / "key", 5);
    // out leaves the volume for a folder beside it; up, read from within in, comes back to in
    // itself and so stays on the volume.
    fs::create_directory_symlink(drive_ / "host", drive_ / "img" / "out");
    fs::create_directory_symlink("../in", drive_ / "img" / "in" / "up");
    FLRService& service = browsingVolume("img");
    // The paths cover the ways out one by one: .. with either kind of separator, a drive letter in
    // the middle or at the end, an empty element from a doubled separator, and a link that leaves
    // the volume, asked for itself and passed through.
    for (const char* path :
         {"drive_1\\..", "drive_1\\in\\..\\..\\host", "drive_1\\in/../..", "drive_1\\C:\\host",
          "drive_1\\in\\C:", "drive_1\\\\host", "drive_1\\/host", "drive_1\\out", "drive_1\\out\\secret"}) {
        SCOPED_TRACE(path);
        core_testing::LogCapture log;
        // Cleared for each path, so that the text checked below must come from this round and not
        // from the one before.
        service.clearErrorMsg();
        const Answer listed = dirInfo(std::string("pathname=\"") + path + "\"");
        EXPECT_EQ(-1, listed.code);
        EXPECT_EQ("(none)", listed.reply);
        EXPECT_NE(std::string::npos, log.text().find(std::string("Browse path ") + path)) << log.text();
        const Answer summed = summary(std::string("name=\"") + path + "\"");
        EXPECT_EQ(-1, summed.code);
        EXPECT_EQ("(none)", summed.reply);
        EXPECT_EQ(kSummaryFailed, service.getErrorMsg());
    }
    // A link that stays on the volume leads where it points.
    EXPECT_EQ(0, dirInfo("pathname=\"drive_1\\in\\up\"").code);
}

TEST_F(RestoreFileBrowseTest, LinksCountAsWhatTheyPointToOnlyOnTheVolume)
{
    const fs::path image = drive_ / "img";
    fs::create_directories(image / "tree" / "sub");
    writeFile(image / "tree" / "sub" / "data", 7);
    fs::create_directories(drive_ / "host");
    writeFile(drive_ / "host" / "passwd", 1000);
    const fs::path tree = image / "tree";
    // Two links stay within the tree and four lead nowhere usable: out of the volume to a file and
    // to a folder, out of C: altogether, and to a name that does not exist. These four and the
    // pipe are missing from both the listing and the counts.
    fs::create_symlink("sub/data", tree / "inside-file");
    fs::create_directory_symlink("sub", tree / "inside-folder");
    fs::create_symlink(drive_ / "host" / "passwd", tree / "outside-file");
    fs::create_directory_symlink(drive_ / "host", tree / "outside-folder");
    fs::create_symlink("/etc/passwd", tree / "outside-the-drives");
    fs::create_symlink("nowhere", tree / "dangling");
    ASSERT_EQ(0, ::mkfifo((tree / "pipe").c_str(), 0600));
    // No XML carries a control character: the name is listed with it as U+F000 plus it, as Windows text reads it.
    writeFile(tree / "bad\x01name", 1);
    browsingVolume("img");
    const Answer answer = dirInfo("pathname=\"drive_1\\tree\"");
    EXPECT_EQ(0, answer.code);
    EXPECT_EQ((std::vector<std::string>{"inside-folder", "sub", "bad\xef\x80\x81name", "inside-file"}),
              namesOf(answer.reply));
    EXPECT_NE(std::string::npos, answer.reply.find("name=\"inside-file\" size=\"7\" type=\"file\"")) << answer.reply;
    // The summary counts the same tree: sub twice as a folder, its file through both, and the file with the odd
    // name.
    const Answer summed = summary("name=\"drive_1\\tree\"");
    EXPECT_EQ(0, summed.code);
    EXPECT_EQ("2", attributeOf(summed.reply, "numsubfolders"));
    EXPECT_EQ("3", attributeOf(summed.reply, "numfiles"));
    // Two folders at 1024 make 2048. The file data is counted once through the folder that is
    // walked and once through inside-file, 7 each, and the file with the odd name adds 1, which
    // gives 2063.
    EXPECT_EQ(std::to_string(2 * 1024 + 7 + 7 + 1), attributeOf(summed.reply, "totalsize"));
}

TEST_F(RestoreFileBrowseTest, ASummaryCountsFoldersFilesAndSizes)
{
    fs::create_directories(drive_ / "img" / "top" / "x");
    writeFile(drive_ / "img" / "top" / "x" / "ten", 10);
    writeFile(drive_ / "img" / "top" / "five", 5);
    browsingVolume("img");
    const Answer answer = summary("name=\"drive_1\\top\"");
    EXPECT_EQ(0, answer.code);
    // A folder counts as 1024 bytes and the folder asked about is not counted itself: x gives
    // 1024, the files 10 and 5, together 1039.
    EXPECT_EQ(document("<restore-file numfiles=\"2\" numsubfolders=\"1\" op=\"getsummary\" totalsize=\"1039\" "
                       "value=\"OK\"/>"),
              answer.reply);
}

TEST_F(RestoreFileBrowseTest, ASummaryOfAGeneratedTreeEqualsWhatFindCounts)
{
    const fs::path top = drive_ / "img" / "gen";
    // A fixed seed gives the same tree in each run, so a failure can be repeated. Around one in
    // three of the 400 items becomes a folder and may then be the parent of later ones.
    unsigned seed = 182;
    std::vector<fs::path> folders{top};
    fs::create_directories(top);
    for (int i = 0; i < 400; ++i) {
        const fs::path parent = folders[::rand_r(&seed) % folders.size()];
        if (::rand_r(&seed) % 3 == 0) {
            folders.push_back(parent / ("d" + std::to_string(i)));
            fs::create_directory(folders.back());
        } else {
            writeFile(parent / ("f" + std::to_string(i)), ::rand_r(&seed) % 5000);
        }
    }
    browsingVolume("img");
    auto count = [&](const std::string& command) {
        FILE* pipe = ::popen(("cd '" + top.string() + "' && " + command).c_str(), "r");
        char line[64] = {};
        const bool read = pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr;
        if (pipe != nullptr)
            ::pclose(pipe);
        std::string text = read ? line : "";
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    };
    const std::string folderCount = count("find . -mindepth 1 -type d | wc -l");
    const std::string fileCount = count("find . -type f | wc -l");
    // mindepth 1 leaves out top, as the service does, and each folder below it is given the
    // service's 1024 bytes instead of its size on the disk.
    const std::string size = count("find . -mindepth 1 \\( -type f -printf '%s\\n' \\) -o \\( -type d -printf "
                                   "'1024\\n' \\) | awk '{s+=$1} END {print s}'");
    const Answer answer = summary("name=\"drive_1\\gen\\\"");
    EXPECT_EQ(0, answer.code);
    EXPECT_EQ(folderCount, attributeOf(answer.reply, "numsubfolders"));
    EXPECT_EQ(fileCount, attributeOf(answer.reply, "numfiles"));
    EXPECT_EQ(size, attributeOf(answer.reply, "totalsize"));
}

TEST_F(RestoreFileBrowseTest, ATreeDeeperThanTheKernelsPathLimitIsSummedAndListed)
{
    // 150 folders of 40-character names: about 6,000 bytes below the volume, past the 4,096 a path may hold here.
    const fs::path top = drive_ / "img" / "deep";
    fs::create_directories(top);
    const std::string name(40, 'n');
    // The tree is built one level at a time relative to an open folder, because no call could take
    // the full path. Each folder is closed once the one below it is open, so at most two of these
    // descriptors are held at a time.
    int folder = ::open(top.c_str(), O_DIRECTORY | O_RDONLY);
    ASSERT_GE(folder, 0);
    for (int level = 0; level < 150; ++level) {
        ASSERT_EQ(0, ::mkdirat(folder, name.c_str(), 0755));
        const int below = ::openat(folder, name.c_str(), O_DIRECTORY | O_RDONLY);
        ::close(folder);
        ASSERT_GE(below, 0);
        folder = below;
    }
    const int file = ::openat(folder, "leaf", O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(3, ::write(file, "abc", 3));
    ::close(file);
    ::close(folder);
    browsingVolume("img");
    const Answer answer = summary("name=\"drive_1\\deep\"");
    EXPECT_EQ(0, answer.code);
    EXPECT_EQ("150", attributeOf(answer.reply, "numsubfolders"));
    EXPECT_EQ("1", attributeOf(answer.reply, "numfiles"));
    EXPECT_EQ(std::to_string(150 * 1024 + 3), attributeOf(answer.reply, "totalsize"));
    // Each level adds a backslash and 40 characters, so the path sent is 150 * 41 = 6150
    // characters longer than drive_1\deep. Listing it shows that a single path this long can be
    // opened, where the summary walked down to it.
    std::string path = "drive_1\\deep";
    for (int level = 0; level < 150; ++level)
        path += "\\" + name;
    const Answer listed = dirInfo("pathname=\"" + path + "\"");
    EXPECT_EQ(0, listed.code);
    EXPECT_EQ((std::vector<std::string>{"leaf"}), namesOf(listed.reply));
}

TEST_F(RestoreFileBrowseTest, ASummaryFailsWithoutAFolderToCount)
{
    fs::create_directories(drive_ / "img");
    writeFile(drive_ / "img" / "file", 3);
    FLRService& service = browsingVolume("img");
    struct Case {
        const char* attributes;
        int code;
        const char* logged;
    } cases[] = {
        {"", 1, " Cannot find attribute name in restore-file command getsummary"},
        {"name=\"drive_5\\x\"", -1, "Failed map drive_5\\ to actual mount point"},
        {"name=\"drive_1\\missing\"", -1, "failed to find directory=C:\\img\\missing"},
        {"name=\"drive_1\\file\"", -1, "Error when enumerating directory C:\\img\\file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        service.clearErrorMsg();
        core_testing::LogCapture log;
        const Answer answer = summary(c.attributes);
        EXPECT_EQ(c.code, answer.code);
        EXPECT_EQ("(none)", answer.reply);
        EXPECT_EQ(kSummaryFailed, service.getErrorMsg());
        EXPECT_NE(std::string::npos, log.text().find(c.logged)) << log.text();
    }
}

TEST_F(RestoreFileBrowseTest, AFolderThatCannotBeListedIsCountedWithoutItsContent)
{
    fs::create_directories(drive_ / "img" / "top" / "x");
    writeFile(drive_ / "img" / "top" / "x" / "ten", 10);
    writeFile(drive_ / "img" / "top" / "five", 5);
    browsingVolume("img");
    core_testing::LogCapture log;
    // The first listing is the folder's own, the second its folder x's (uses count from the clearing).
    platform::clearFaults();
    platform::setFault("FindFirstFileExW", platform::ERROR_ACCESS_DENIED, 2);
    const Answer answer = summary("name=\"drive_1\\top\"");
    EXPECT_EQ(0, answer.code);
    // x itself still counts as a folder, but not the file ten inside it: 1024 + 5 = 1029, against
    // 1039 with nothing failing.
    EXPECT_EQ("1", attributeOf(answer.reply, "numsubfolders"));
    EXPECT_EQ("1", attributeOf(answer.reply, "numfiles"));
    EXPECT_EQ("1029", attributeOf(answer.reply, "totalsize"));
    EXPECT_NE(std::string::npos, log.text().find("Folder C:\\img\\top\\x cannot be listed")) << log.text();

    // The folder asked about itself fails the command.
    platform::clearFaults();
    platform::setFault("FindFirstFileExW", platform::ERROR_ACCESS_DENIED, 1);
    EXPECT_EQ(-1, summary("name=\"drive_1\\top\"").code);
    platform::clearFaults();
    platform::setFault("FindFirstFileExW", platform::ERROR_ACCESS_DENIED, 1);
    EXPECT_EQ(-1, dirInfo("pathname=\"drive_1\\top\"").code);
    EXPECT_EQ("(none)", nextSent());
}

TEST_F(RestoreFileBrowseTest, ALinkCycleEndsTheWalk)
{
    fs::create_directories(drive_ / "img" / "top" / "a");
    writeFile(drive_ / "img" / "top" / "a" / "one", 1);
    fs::create_directory_symlink("..", drive_ / "img" / "top" / "a" / "up");
    fs::create_directory_symlink(".", drive_ / "img" / "top" / "self");
    browsingVolume("img");
    const Answer listed = dirInfo("pathname=\"drive_1\\top\\a\"");
    EXPECT_EQ((std::vector<std::string>{"up", "one"}), namesOf(listed.reply));
    const Answer answer = summary("name=\"drive_1\\top\"");
    EXPECT_EQ(0, answer.code);
    // a, a\up and self are folders; the walk goes through none twice.
    EXPECT_EQ("3", attributeOf(answer.reply, "numsubfolders"));
    EXPECT_EQ("1", attributeOf(answer.reply, "numfiles"));
    EXPECT_EQ(std::to_string(3 * 1024 + 1), attributeOf(answer.reply, "totalsize"));
}

TEST_F(RestoreFileBrowseTest, TwoJobsListingAtOnceEachGetTheirOwnEntries)
{
    for (const char* folder : {"one", "two"}) {
        fs::create_directories(drive_ / folder);
        for (int i = 0; i < 300; ++i)
            writeFile(drive_ / folder / (std::string(folder) + std::to_string(i)), 0);
    }
    // The second service needs a session of its own: both jobs run in one process, and each has
    // its replies read from its own link.
    session_testing::SocketSession otherLink;
    FLRService other(&otherLink.session(), FLRService::kOperationRestoreFile);
    ASSERT_EQ(0, other.start());
    ASSERT_TRUE(within(std::chrono::seconds(30), [&] { return other.isRunning(); }));
    ACE_Future<ExecutionContext> begun;
    ASSERT_EQ(0, other.initializeFileLevelRestore("", {setOf({"C:\\two"})}, {}, begun, &otherLink.messenger()));
    EXPECT_EQ(-1, outcome(begun));
    otherLink.readReply();
    browsingVolume("one");
    ACE_Future<ExecutionContext> top;
    // The other service learns the name drive_1 from its own top-level listing; there the name
    // stands for C:\two, while in real_ it stands for C:\one.
    ASSERT_EQ(0, other.restoreFileGetDirInfo("<restore-file op=\"getdirinfo\"/>", top));
    EXPECT_EQ(-1, outcome(top));
    otherLink.readReply();

    // The count shows that no entry was lost and the prefix that none came from the other job, so
    // a mixed reply fails on one of them.
    auto onlyFrom = [](const std::string& reply, const std::string& prefix) {
        const std::vector<std::string> names = namesOf(reply);
        return names.size() == 300 &&
               std::all_of(names.begin(), names.end(), [&](const std::string& n) { return n.rfind(prefix, 0) == 0; });
    };
    for (int round = 0; round < 20; ++round) {
        std::string otherReply;
        std::thread second([&] {
            ACE_Future<ExecutionContext> started;
            other.restoreFileGetDirInfo("<restore-file op=\"getdirinfo\" pathname=\"drive_1\\\" sort=\"-name\"/>",
                                        started);
            outcome(started);
            otherReply = otherLink.readReply();
        });
        const Answer mine = dirInfo("pathname=\"drive_1\\\" sort=\"type\"");
        second.join();
        EXPECT_TRUE(onlyFrom(mine.reply, "one")) << round;
        EXPECT_TRUE(onlyFrom(otherReply, "two")) << round;
    }
    // other holds a pointer to the session of otherLink, so it must have closed before both go out
    // of scope.
    other.stop();
    ASSERT_TRUE(within(std::chrono::seconds(30), [&] { return other.isClosed(); }));
}

} // namespace

// ---- sendfilelist and its ZIP archive ----

// The bytes the heap holds now.
size_t heapInUse()
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer puts its own allocator in place of malloc, so the count has to come from it.
    // Either way the figure is for the whole process, test and service together.
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// ZIP records store numbers with the lowest byte first: le16(0x1234) is the bytes 34 12, and
// le32(0x1234) is 34 12 00 00.
std::string le16(uint16_t value) { return std::string{char(value & 0xff), char(value >> 8)}; }
std::string le32(uint32_t value) { return le16(uint16_t(value & 0xffff)) + le16(uint16_t(value >> 16)); }

TEST(ZipStreamFrames, AFrameWhoseBodyComesLateIsReadWholeAndTheNextAfterIt)
{
    int fds[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    const std::string first = session_testing::binaryFrame(1, 0, std::string(70000, 'x'));
    const std::string second = session_testing::binaryFrame(1, 0, "next");
    // The header alone is there when the read begins; the body and the next frame follow from another thread,
    // whenever it runs.
    ASSERT_EQ(16, ::write(fds[0], first.data(), 16));
    // The socket may take fewer bytes than offered, so the thread writes on from where the last
    // write ended. It stops on an error, in which case the reads below fail.
    std::thread rest([&] {
        const std::string bytes = first.substr(16) + second;
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t wrote = ::write(fds[0], bytes.data() + done, bytes.size() - done);
            if (wrote <= 0)
                break;
            done += static_cast<size_t>(wrote);
        }
    });
    session_testing::RawFrame frame;
    // An idle wait of 0 is enough, because the 16 header bytes are already there; the body may
    // then take up to a minute.
    EXPECT_EQ(FrameRead::Frame, readWholeFrame(fds[1], frame, 0));
    EXPECT_EQ(std::string(70000, 'x'), frame.body);
    session_testing::RawFrame next;
    EXPECT_EQ(FrameRead::Frame, readWholeFrame(fds[1], next, 60000));
    EXPECT_EQ("next", next.body);
    rest.join();
    // Nothing is left but the other end is still open, which gives None. After it is closed, poll
    // reports the link as ready, the read finds its end, and the result is Broken.
    EXPECT_EQ(FrameRead::None, readWholeFrame(fds[1], next, 0));
    ::close(fds[0]);
    EXPECT_EQ(FrameRead::Broken, readWholeFrame(fds[1], next, 0));
    ::close(fds[1]);
}

struct ExpectedRecord {
    uint16_t version;
    uint16_t method;
    uint32_t crc;
    uint32_t size; // compressed and uncompressed alike (stored or a single deflated byte is not compared here)
};

class ZipStreamTest : public RestoreFileBrowseTest {
protected:
    void SetUp() override
    {
        RestoreFileBrowseTest::SetUp();
        // The sizes matter to later tests: a.txt has 6 bytes and b.txt 200003, which give the
        // 200009 raw bytes that the messages are checked for.
        fs::create_directories(drive_ / "img" / "dir");
        std::ofstream(drive_ / "img" / "a.txt", std::ios::binary) << "alpha\n";
        std::ofstream(drive_ / "img" / "dir" / "b.txt", std::ios::binary) << std::string(200000, 'b') + "end";
    }
    // The frames the agent sent for one sendfilelist, up to and with the end message (or until the command ended
    // without one), and the command's outcome.
    struct Sent {
        int code = 0;
        std::vector<session_testing::RawFrame> frames;
        std::string archive;               // the code-1 frames joined
        std::vector<std::string> messages; // the other frames
    };
    // heapPeak, when given, receives the most the heap held above its start while the frames came in; the data
    // frames then go straight into the archive file that tool reads (archive stays empty), so that the test's own
    // keeping does not count.
    Sent sendFileList(const std::string& attributes, const std::vector<std::string>& names, size_t* heapPeak = nullptr)
    {
        // Names go in as given, so a test may pass them plain or with percent escapes. At most one
        // of the archive string and the archive file is filled, depending on heapPeak.
        std::string text = "<restore-file op=\"sendfilelist\" " + attributes + "><entries>";
        for (const std::string& name : names)
            text += "<entry name=\"" + name + "\"/>";
        text += "</entries></restore-file>";
        ACE_Future<ExecutionContext> started;
        EXPECT_EQ(0, real_->restoreFileDownload(text, started));
        Sent sent;
        std::ofstream file;
        if (heapPeak != nullptr) {
            file.open(archivePath(), std::ios::binary | std::ios::trunc);
            archiveSize = 0;
        }
        const size_t heapBefore = heapInUse();
        std::atomic<bool> finished{false};
        std::thread waiter([&] {
            sent.code = resultOf(started);
            finished = true;
        });
        for (;;) {
            // As in run, finished is read before the link. A command that fails sends no end
            // message, and this is how the loop then ends: finished was set and a further 200 ms
            // brought nothing.
            const bool last = finished.load();
            session_testing::RawFrame frame;
            const FrameRead read = readWholeFrame(link_->applianceFd(), frame, 200);
            if (read == FrameRead::None) {
                if (last)
                    break;
                continue;
            }
            if (read == FrameRead::Broken) {
                ADD_FAILURE() << "the session closed or sent a broken or unfinished frame";
                break;
            }
            // The frame just read is still held here, so its body is part of the peak. The test
            // now > heapBefore is needed because the sizes are unsigned and a smaller heap would
            // wrap round to a huge difference.
            if (const size_t now = heapInUse(); heapPeak != nullptr && now > heapBefore)
                *heapPeak = std::max(*heapPeak, now - heapBefore);
            if (frame.code == 1 && heapPeak != nullptr)
                writeLeavingHoles(file, frame.body);
            else if (frame.code == 1)
                sent.archive += frame.body;
            else
                sent.messages.push_back(frame.body);
            // Only messages are searched for the end, because compressed data or file content
            // might hold the same text by chance.
            const bool end = frame.code != 1 && frame.body.find("op=\"end\"") != std::string::npos;
            // With heapPeak the data frames are dropped at this point, or the test itself would
            // hold the archive it wants to prove is not held whole.
            if (heapPeak != nullptr && frame.code == 1)
                continue;
            sent.frames.push_back(std::move(frame));
            if (end)
                break;
        }
        waiter.join();
        if (file.is_open()) {
            file.close();
            // Seeking past the end does not make a file longer, so an archive that ended in a hole
            // would be short; the resize gives it its full size.
            fs::resize_file(archivePath(), archiveSize);
        }
        return sent;
    }
    // The archive of a file of gibibytes of zeros is mostly zeros: kept as holes, it takes no room on the disk,
    // which a small test machine does not have to spare. Its bytes read the same.
    void writeLeavingHoles(std::ofstream& file, const std::string& data)
    {
        archiveSize += data.size();
        if (data.find_first_not_of('\0') == std::string::npos)
            file.seekp(static_cast<std::streamoff>(data.size()), std::ios::cur);
        else
            file << data;
    }
    uintmax_t archiveSize = 0;
    fs::path archivePath() const { return fs::path(host_.root()) / "stream.zip"; }
    // Runs a shell command over the archive (its path replaces {}): its exit status and output. An empty archive
    // names the file that sendFileList wrote with heapPeak.
    std::pair<int, std::string> tool(const std::string& archive, const std::string& command)
    {
        const fs::path file = archivePath();
        if (!archive.empty())
            std::ofstream(file, std::ios::binary) << archive;
        return shell(std::regex_replace(command, std::regex("\\{\\}"), "'" + file.string() + "'"));
    }
    // Error output is joined to normal output, so a test that compares the text also fails when
    // the tool complains. A command ended by a signal gives -1.
    static std::pair<int, std::string> shell(const std::string& command)
    {
        std::string output;
        FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
        char buffer[4096];
        // The output is read to its end before pclose, or a tool with much to say would be cut off
        // when the pipe closes.
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            output.append(buffer, n);
        const int status = ::pclose(pipe);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
    }
    // What the ZIP readers say against the archive (empty: every one accepts it). An empty archive names the file
    // that sendFileList wrote with heapPeak.
    std::vector<std::string> readerComplaints(const std::string& archive, const std::set<std::string>& skipped = {})
    {
        if (!archive.empty())
            std::ofstream(archivePath(), std::ios::binary) << archive;
        return flr_testing::zipReaderComplaints(archivePath().string(), skipped);
    }
    // Every ZIP reader accepts the archive and each member extracts to its source's bytes.
    void expectSound(const std::string& archive, const std::map<std::string, fs::path>& sources)
    {
        // sources may name just some of the members: the readers check the whole archive, and the
        // byte comparison covers the ones given. Member names stand in single quotes on the
        // command line and must hold none themselves.
        EXPECT_EQ(std::vector<std::string>{}, readerComplaints(archive));
        const fs::path out = fs::path(host_.root()) / "extracted";
        fs::remove_all(out);
        // Only the members compared are written out (both tests above read every member): a member of gibibytes
        // would otherwise fill the disk.
        std::string members;
        for (const auto& [member, source] : sources)
            members += " '" + member + "'";
        ASSERT_EQ(0,
                  tool(archive, "python3 -c \"import sys,zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2], "
                                "sys.argv[3:])\" {} '" +
                                    out.string() + "'" + members)
                      .first);
        for (const auto& [member, source] : sources) {
            EXPECT_EQ(0, shell("cmp '" + (out / member).string() + "' '" + source.string() + "'").first) << member;
        }
    }
    void expectMessages(const std::vector<std::string>& expected, const std::vector<std::string>& messages)
    {
        std::vector<std::string> documents;
        for (const std::string& message : expected)
            documents.push_back(document(message));
        EXPECT_EQ(documents, messages);
    }
};

TEST_F(ZipStreamTest, RecordsCarryTheirGoldenBytes)
{
    TimeZone zone("UTC");
    const fs::path img = drive_ / "img";
    std::ofstream(img / "empty", std::ios::binary).flush();
    fs::create_directory(img / "x");
    std::ofstream(img / "old", std::ios::binary) << "o";
    setTime(img / "empty", 1797019445); // 2026-12-11 20:04:05 UTC: 20:04:06 in DOS form
    setTime(img / "x", 1797019445);
    setTime(img / "old", 157766400); // 1975-01-01
    // The time field holds the hour, the minute and half the seconds: 20, 4 and 3, since 5 seconds
    // go up to 6. The date field holds the years since 1980, the month and the day: 46, 12 and 11.
    const uint16_t time = 20 << 11 | 4 << 5 | 3;
    const uint16_t date = (2026 - 1980) << 9 | 12 << 5 | 11;
    ZipfileEntryFactory& factory = *ZipfileEntryFactory::instance();

    auto empty = factory.createEntry("sub\\empty", L"C:\\img\\empty");
    empty->setLocalHeaderOffset(0x1234);
    EXPECT_FALSE(empty->isFolder());
    // Version 0x14 is 2.0. The flags 0x0808 say that CRC and sizes follow in a data descriptor and
    // that the name is UTF-8, so the three fields in the header stay 0. An empty file is stored,
    // method 0, as there is nothing to deflate.
    EXPECT_EQ("PK\3\4" + le16(0x14) + le16(0x0808) + le16(0) + le16(time) + le16(date) + le32(0) + le32(0) + le32(0) +
                  le16(9) + le16(0) + "sub/empty",
              empty->getLocalFileHeader());
    EXPECT_EQ("PK\7\x8" + le32(0) + le32(0) + le32(0), empty->getDataDescriptor());
    // The central header's flags are the local header's, data descriptor bit included: 7-Zip rejects an entry
    // whose two headers disagree.
    EXPECT_EQ("PK\1\2" + le16(0x14) + le16(0x14) + le16(0x0808) + le16(0) + le16(time) + le16(date) + le32(0) +
                  le32(0) + le32(0) + le16(9) + le16(0) + le16(0) + le16(0) + le16(0) + le32(0) + le32(0x1234) +
                  "sub/empty",
              empty->getCentralDirectoryHeader());

    auto folder = factory.createEntry("x\\", L"C:\\img\\x");
    EXPECT_TRUE(folder->isFolder());
    // A folder needs only version 1.0, 0x0a, and its name ends in /, which is how ZIP readers know
    // it for a folder. In its central header the two versions differ: made by 0x14, needed 0x0a.
    EXPECT_EQ("PK\3\4" + le16(0x0a) + le16(0x0808) + le16(0) + le16(time) + le16(date) + le32(0) + le32(0) + le32(0) +
                  le16(2) + le16(0) + "x/",
              folder->getLocalFileHeader());
    EXPECT_EQ("PK\7\x8" + le32(0) + le32(0) + le32(0), folder->getDataDescriptor());
    EXPECT_EQ("PK\1\2" + le16(0x14) + le16(0x0a) + le16(0x0808) + le16(0) + le16(time) + le16(date) + le32(0) +
                  le32(0) + le32(0) + le16(2) + le16(0) + le16(0) + le16(0) + le16(0) + le32(0) + le32(0) + "x/",
              folder->getCentralDirectoryHeader());

    // Before 1980: the first DOS day. A time of an odd second goes up to the next even one, in local time.
    auto old = factory.createEntry("old", L"C:\\img\\old");
    // Time and date stand at offset 10 of the local header, after the signature, version, flags
    // and method (4 + 2 + 2 + 2). Time 0 with month 1 and day 1 of year 0 is 1980-01-01 00:00:00.
    EXPECT_EQ(le16(0) + le16(1 << 5 | 1), old->getLocalFileHeader().substr(10, 4));
    EXPECT_EQ(8, old->method());
    {
        TimeZone newYork("America/New_York");
        const flr_zip::DosDateTime noon = flr_zip::toDosDateTime(1797008401); // 12:00:01 in New York
        EXPECT_EQ(12 << 11 | 0 << 5 | 1, noon.time);
    }
    // The arguments are the number of entries, the size of the central directory and its offset.
    // The count appears twice, for this disk and for the whole archive, and the record is 22 bytes
    // long without a comment.
    EXPECT_EQ("PK\5\6" + le16(0) + le16(0) + le16(3) + le16(3) + le32(100) + le32(200) + le16(0),
              flr_zip::endOfCentralDirectory(3, 100, 200));
}

TEST_F(ZipStreamTest, DosTimesAreHeldToTheFormsRange)
{
    TimeZone zone("UTC");
    const flr_zip::DosDateTime first = flr_zip::kFirstDosTime;
    const flr_zip::DosDateTime last = flr_zip::kLastDosTime;
    // Seconds are kept in steps of two, so the last moment the form can hold is 23:59:58, stored
    // as 29, on the last day of 1980 + 127 = 2107.
    EXPECT_EQ(0, first.time);
    EXPECT_EQ(1 << 5 | 1, first.date);
    EXPECT_EQ(23 << 11 | 59 << 5 | 29, last.time);
    EXPECT_EQ(127 << 9 | 12 << 5 | 31, last.date);
    // Rounding up to an even second can carry a time out of the range: 23:59:59 on the last day
    // would become 2108 and is brought back. The last row lies just inside and must come through
    // unchanged: 56 seconds give 28.
    const struct {
        const char* what;
        int64_t when;
        flr_zip::DosDateTime dos;
    } cases[] = {
        {"1975", 157766400, first},
        {"before 1601", -20000000000LL, first},
        {"the earliest time_t", INT64_MIN, first},
        {"1980-01-01 00:00:00", 315532800, first},
        {"2107-12-31 23:59:58", 4354819198LL, last},
        {"2107-12-31 23:59:59, rounded up into 2108", 4354819199LL, last},
        {"2108-01-01", 4354819200LL, last},
        {"2110-06-01", 4431024000LL, last},
        {"year 5000", 95617584000LL, last},
        {"year 30000", 884541340800LL, last},
        {"the latest time_t", INT64_MAX, last},
        {"2107-12-31 23:59:56", 4354819196LL, {23 << 11 | 59 << 5 | 28, 127 << 9 | 12 << 5 | 31}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const flr_zip::DosDateTime dos = flr_zip::toDosDateTime(static_cast<time_t>(c.when));
        EXPECT_EQ(c.dos.time, dos.time);
        EXPECT_EQ(c.dos.date, dos.date);
    }
    // A file last written after 2107 carries the last moment in both headers, where its year once wrapped around.
    const fs::path img = drive_ / "img";
    std::ofstream(img / "future", std::ios::binary) << "f";
    setTime(img / "future", 4431024000LL);
    auto future = ZipfileEntryFactory::instance()->createEntry("future", L"C:\\img\\future");
    EXPECT_EQ(le16(last.time) + le16(last.date), future->getLocalFileHeader().substr(10, 4));
    // The central header has one field of two bytes more in front, the version it was made by, so
    // the time stands at 12 there and at 10 in the local header.
    EXPECT_EQ(le16(last.time) + le16(last.date), future->getCentralDirectoryHeader().substr(12, 4));
}

TEST_F(ZipStreamTest, TheCentralHeaderSaysWhatTheLocalHeaderSaid)
{
    TimeZone zone("UTC");
    const fs::path img = drive_ / "img";
    std::ofstream(img / "late", std::ios::binary) << "late";
    setTime(img / "late", 1797019444);
    ZipfileEntryFactory& factory = *ZipfileEntryFactory::instance();
    // A local header past 4 GiB: the central header needs ZIP64 for its offset, and both headers say the version
    // that takes.
    auto late = factory.createEntry("late", L"C:\\img\\late");
    // The offset is set before the first header is built, because the version in that header
    // depends on it. 5 GiB is more than 32 bits can hold.
    late->setLocalHeaderOffset(5ull << 30);
    const std::string local = late->getLocalFileHeader();
    // The file is written while the archive streams: its headers keep the time the first of them was built with.
    setTime(img / "late", 1797019500);
    // The CRC and sizes become known only once the data has gone out, after the local header, so
    // they are set in that order here. They may change the central header but not the fields both
    // share.
    late->setCrc32(0x12345678);
    late->setCompressedSize(6);
    late->setUncompressedSize(4);
    const std::string central = late->getCentralDirectoryHeader();
    EXPECT_EQ(le16(0x2d), local.substr(4, 2));
    EXPECT_EQ(le16(0x2d), central.substr(6, 2));
    EXPECT_EQ(local.substr(6, 8), central.substr(8, 8)); // flags, method, time, date
    // The extra field follows the 46 fixed bytes and the 4 of the name: tag 1, a length of 8 and
    // the offset, low half first. 5 GiB is 0x140000000, so the halves are 0x40000000 and 1. The
    // 32-bit field at 42 is filled with ones to send the reader there.
    EXPECT_EQ(le16(0x0001) + le16(8) + le32(0x40000000) + le32(1), central.substr(46 + 4));
    EXPECT_EQ(le32(0xFFFFFFFF), central.substr(42, 4));
    // An entry with ZIP64 sizes says so in both headers.
    auto big = std::make_shared<ZipfileEntryFile>("big", L"C:\\img\\late", flr_zip::kZip64RawSize);
    EXPECT_EQ(big->getLocalFileHeader().substr(4, 2), big->getCentralDirectoryHeader().substr(6, 2));
    EXPECT_EQ(big->getLocalFileHeader().substr(6, 8), big->getCentralDirectoryHeader().substr(8, 8));
}

TEST_F(ZipStreamTest, TwoEntriesStreamInNameOrderWithTheirMessagesAndExtractToTheirSources)
{
    browsingVolume("img");
    std::ofstream(drive_ / "img" / "dir" / "empty", std::ios::binary).flush();
    const Sent sent = sendFileList("compression_level=\"6\"", {"drive_1\\a.txt", "drive_1%5Cdir"});
    EXPECT_EQ(0, sent.code);
    const std::string progress = "<restore-stream message=\"C:\\img\\";
    // The messages in order; the data frames sit between them as the Part says.
    std::vector<std::string> kinds;
    for (const session_testing::RawFrame& frame : sent.frames) {
        if (frame.code == 1)
            kinds.push_back("data " + std::to_string(frame.body.size()));
        else
            kinds.push_back(std::regex_replace(frame.body, std::regex(".*op=\"([a-z]+)\".*"), "$1"));
    }
    // Headers and records by their sizes; "deflated" for the data of a file.
    const std::vector<std::string> expectedKinds{
        "sendfilelist", "start",    "data 43",  "deflated", "progress", "data 16", "progress", // drive_1/a.txt
        "data 42",      "data 16",  "progress",                                                // drive_1/dir/
        "data 47",      "deflated", "progress", "data 16",  "progress",                        // drive_1/dir/b.txt
        "data 47",      "data 16",  "progress", // drive_1/dir/empty: no data
        "data 59",      "data 58",  "data 63",  "data 63",  "data 22",  "end"};
    // A local header is 30 bytes plus the name, so drive_1/a.txt with 13 characters gives 43; its
    // central header is 46 + 13 = 59. A data descriptor has 16 bytes and the end record 22.
    // Progress is sent after a file's data and again after its descriptor, so an entry without
    // data has one message.
    ASSERT_EQ(expectedKinds.size(), kinds.size());
    uint64_t compressed = 0;
    for (size_t i = 0; i < kinds.size(); ++i) {
        if (expectedKinds[i] == "deflated") {
            // Only the deflated data counts towards compressedbytes; headers, descriptors and the
            // directory do not.
            compressed += sent.frames[i].body.size();
            continue;
        }
        EXPECT_EQ(expectedKinds[i], kinds[i]) << i;
    }
    EXPECT_EQ(document("<restore-file compression_level=\"6\" op=\"sendfilelist\" value=\"OK\"/>"),
              sent.messages.at(0));
    // The raw total is 6 + 200003 + 0 = 200009: folders add nothing here, unlike the 1024 bytes
    // each has in a summary.
    EXPECT_EQ(document("<restore-stream numfiles=\"3\" numfolders=\"1\" op=\"start\" totalrawsize=\"200009\"/>"),
              sent.messages.at(1));
    EXPECT_EQ(document(progress + "a.txt\" numentitiesstreamed=\"1\" numentitiestotal=\"4\" op=\"progress\" "
                                  "rawbytesstreamed=\"6\" rawbytestotal=\"200009\"/>"),
              sent.messages.at(2));
    EXPECT_EQ(document("<restore-stream compressedbytes=\"" + std::to_string(compressed) +
                       "\" numentitiesstreamed=\"4\" numentitiestotal=\"4\" numfiles=\"3\" numfolders=\"1\" op=\"end\" "
                       "rawbytesstreamed=\"200009\" rawbytestotal=\"200009\"/>"),
              sent.messages.back());
    expectSound(sent.archive, {{"drive_1/a.txt", drive_ / "img" / "a.txt"},
                               {"drive_1/dir/b.txt", drive_ / "img" / "dir" / "b.txt"},
                               {"drive_1/dir/empty", drive_ / "img" / "dir" / "empty"}});
    EXPECT_EQ("drive_1/a.txt\ndrive_1/dir/\ndrive_1/dir/b.txt\ndrive_1/dir/empty\n",
              tool(sent.archive, "zipinfo -1 {}").second);
}

TEST_F(ZipStreamTest, ADriveRootIsNamedWithSingleSeparators)
{
    browsingVolume("img");
    const Sent sent = sendFileList("", {"drive_1\\"});
    EXPECT_EQ(0, sent.code);
    EXPECT_EQ("drive_1/\ndrive_1/a.txt\ndrive_1/dir/\ndrive_1/dir/b.txt\n", tool(sent.archive, "zipinfo -1 {}").second);
    expectSound(sent.archive, {{"drive_1/dir/b.txt", drive_ / "img" / "dir" / "b.txt"}});
    RestoreFileBrowseSendFileHandler handler({}, nullptr, *real_);
    // The mount point has a backslash at its end and this path does not, yet it is recognised as
    // the drive itself; the result has exactly one backslash after drive_1.
    EXPECT_EQ("drive_1\\", handler.mapToBrowsePath("C:\\img"));
    EXPECT_EQ("drive_1\\a", handler.mapToBrowsePath("C:\\img\\a"));
}

TEST_F(ZipStreamTest, NamesDecodeAndLevelsAreTakenOrDefaulted)
{
    // A plus sign becomes a space, so a real one has to be sent as %2B. A percent sign that two
    // hex digits do not follow stays as it is, as in "100% done.txt" and the cut-off "a%4".
    EXPECT_EQ("drive_1\\my file+txt", RestoreFileBrowseSendFileHandler::decodeEntryName("drive_1%5Cmy+file%2Btxt"));
    EXPECT_EQ("100% done.txt", RestoreFileBrowseSendFileHandler::decodeEntryName("100%25 done.txt"));
    EXPECT_EQ("100% done.txt", RestoreFileBrowseSendFileHandler::decodeEntryName("100% done.txt"));
    EXPECT_EQ("a%4", RestoreFileBrowseSendFileHandler::decodeEntryName("a%4"));
    browsingVolume("img");
    std::ofstream(drive_ / "img" / "my file+txt", std::ios::binary) << "spaced";
    // Levels outside the accepted range, such as 9 and -1, and a missing attribute give the
    // default 2, while 8 is taken as asked. Text without a number is read as 0, which is a valid
    // level and not replaced.
    const struct {
        const char* attribute;
        int level;
    } cases[] = {{"compression_level=\"9\"", 2},   {"compression_level=\"-1\"", 2}, {"", 2},
                 {"compression_level=\"abc\"", 0}, {"compression_level=\"0\"", 0},  {"compression_level=\"8\"", 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attribute);
        const Sent sent = sendFileList(c.attribute, {"drive_1%5Cmy+file%2Btxt", "drive_1\\dir\\b.txt"});
        EXPECT_EQ(0, sent.code);
        EXPECT_EQ(document("<restore-file compression_level=\"" + std::to_string(c.level) +
                           "\" op=\"sendfilelist\" value=\"OK\"/>"),
                  sent.messages.at(0));
        expectSound(sent.archive, {{"drive_1/my file+txt", drive_ / "img" / "my file+txt"},
                                   {"drive_1/dir/b.txt", drive_ / "img" / "dir" / "b.txt"}});
        // Level 0 gives stored deflate blocks: the data outgrows the file.
        if (c.level == 0)
            EXPECT_GT(sent.archive.size(), 200003u);
    }
}

TEST_F(ZipStreamTest, ATargetFileTakesTheArchiveAndTheSessionOnlyTheMessages)
{
    browsingVolume("img");
    fs::create_directories(drive_ / "out");
    const Sent sent = sendFileList("targetfile=\"C:\\out\\x.zip\"", {"drive_1\\dir"});
    EXPECT_EQ(0, sent.code);
    EXPECT_EQ("", sent.archive);
    // The folder has one progress message and b.txt two; with the first reply, the start and the
    // end that makes six.
    EXPECT_EQ(6u, sent.messages.size()); // intermediate, start, 2 progress per entry but one for the folder's data
    EXPECT_NE(std::string::npos, sent.messages.back().find("op=\"end\""));
    std::ifstream in(drive_ / "out" / "x.zip", std::ios::binary);
    const std::string archive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    expectSound(archive, {{"drive_1/dir/b.txt", drive_ / "img" / "dir" / "b.txt"}});
    EXPECT_FALSE(fs::exists(drive_ / "out" / "x.zip.partial"));

    // A link at the target is refused and left as it is; no end message.
    fs::create_symlink(drive_ / "img" / "a.txt", drive_ / "out" / "link.zip");
    const Sent refused = sendFileList("targetfile=\"C:\\out\\link.zip\"", {"drive_1\\dir"});
    EXPECT_EQ(1, refused.code);
    // The last message sent is looked at, so the command must have sent one before it came to the
    // target.
    EXPECT_EQ(std::string::npos, refused.messages.back().find("op=\"end\""));
    EXPECT_TRUE(fs::is_symlink(drive_ / "out" / "link.zip"));
}

TEST_F(ZipStreamTest, AMissingOrEscapingPathFailsTheCommandAndSendsNothing)
{
    browsingVolume("img");
    fs::create_symlink("/etc", drive_ / "img" / "out");
    // A path that does not exist, an unknown drive, a way up through .. and a link out of the
    // volume all fail while the request is parsed. Not even the first reply goes out then, unlike
    // with a refused target file.
    for (const char* name : {"drive_1\\nothing", "drive_9\\a.txt", "drive_1\\..\\img\\a.txt", "drive_1\\out\\passwd"}) {
        SCOPED_TRACE(name);
        const Sent sent = sendFileList("", {name});
        EXPECT_EQ(1, sent.code);
        EXPECT_TRUE(sent.frames.empty());
        EXPECT_EQ("Failed to parse options for sendfilelist command", real_->getErrorMsg());
    }
    // A link out of the volume inside a requested folder is passed over.
    const Sent sent = sendFileList("", {"drive_1\\"});
    EXPECT_EQ(0, sent.code);
    EXPECT_EQ(std::string::npos, tool(sent.archive, "zipinfo -1 {}").second.find("out"));
}

TEST_F(ZipStreamTest, AFileThatCannotBeOpenedIsLeftOutAndCountedOut)
{
    browsingVolume("img");
    std::ofstream(drive_ / "img" / "dir" / "c.txt", std::ios::binary) << "cannot";
    // Faults written to this file can name a path, so the open fails for c.txt alone and b.txt
    // beside it still streams.
    ASSERT_EQ(0, platform::writeFileAtomically(platform::platformPath("faults.txt"),
                                               "CreateFile 5 0 " + (drive_ / "img" / "dir" / "c.txt").string() + "\n"));
    core_testing::LogCapture log;
    const Sent sent = sendFileList("", {"drive_1\\dir"});
    // Emptied before the checks, so that a failure further down leaves no fault in place.
    ASSERT_EQ(0, platform::writeFileAtomically(platform::platformPath("faults.txt"), ""));
    EXPECT_EQ(0, sent.code);
    EXPECT_EQ("drive_1/dir/\ndrive_1/dir/b.txt\n", tool(sent.archive, "zipinfo -1 {}").second);
    expectSound(sent.archive, {{"drive_1/dir/b.txt", drive_ / "img" / "dir" / "b.txt"}});
    // The total still includes c.txt: the folder and b.txt make 2 of 3, and the difference is what
    // tells the appliance that something is missing.
    EXPECT_NE(std::string::npos, sent.messages.back().find("numentitiesstreamed=\"2\" numentitiestotal=\"3\""))
        << sent.messages.back();
    EXPECT_NE(std::string::npos, log.text().find("Failed to open file C:\\img\\dir\\c.txt error=")) << log.text();
}

TEST_F(ZipStreamTest, EachEntryLeftOutIsNamedInTheLogAndCountedInTheEndMessage)
{
    // In the requested folder: a folder that cannot be listed and a file that cannot be opened when its turn comes.
    // Each costs only itself. A file whose name holds "\" is no such entry: its name reads with U+F05C in place of
    // the backslash, which the archive carries.
    const fs::path dir = drive_ / "img" / "dir";
    std::ofstream(dir / "back\\slash", std::ios::binary) << "separated";
    fs::create_directories(dir / "sub");
    std::ofstream(dir / "sub" / "c.txt", std::ios::binary) << "unlisted";
    std::ofstream(dir / "gone.txt", std::ios::binary) << "gone";
    browsingVolume("img");
    ASSERT_EQ(0, platform::writeFileAtomically(platform::platformPath("faults.txt"),
                                               "CreateFile 2 0 " + (dir / "gone.txt").string() + "\n"));
    // The requested folder is listed first, its one subfolder second.
    platform::setFault("FindFirstFileExW", platform::ERROR_ACCESS_DENIED, 2);
    core_testing::LogCapture log;
    const Sent sent = sendFileList("", {"drive_1\\dir"});
    platform::clearFaults();
    ASSERT_EQ(0, platform::writeFileAtomically(platform::platformPath("faults.txt"), ""));
    EXPECT_EQ(0, sent.code);
    const std::string backslash = "drive_1/dir/back\xef\x81\x9cslash";
    // sub stays in the archive as an empty folder, because it was its listing that failed. It
    // stands in both counts checked below: among the 4 streamed, with dir, b.txt and the file with
    // the odd name, and, for its content, among the 2 left out, with gone.txt.
    EXPECT_EQ("drive_1/dir/\ndrive_1/dir/b.txt\n" + backslash + "\ndrive_1/dir/sub/\n",
              tool(sent.archive, "python3 -c \"import sys,zipfile; sys.stdout.buffer.write("
                                 "'\\n'.join(zipfile.ZipFile(sys.argv[1]).namelist()).encode() + b'\\n')\" {}")
                  .second);
    expectSound(sent.archive, {{"drive_1/dir/b.txt", dir / "b.txt"}});
    EXPECT_EQ("separated", tool(sent.archive, "python3 -c \"import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); "
                                              "sys.stdout.write(z.read(sys.argv[2]).decode())\" {} " +
                                                  backslash)
                               .second);
    const std::string text = log.text();
    for (const char* line : {"C:\\img\\dir\\sub is left out of the archive: the folder cannot be listed",
                             "Failed to open file C:\\img\\dir\\gone.txt error=",
                             "2 of 6 entries are left out of the archive"})
        EXPECT_NE(std::string::npos, text.find(line)) << line << "\n" << text;
    // The end message has no room for a text: its counts show the two.
    EXPECT_NE(std::string::npos, sent.messages.back().find("numentitiesstreamed=\"4\" numentitiestotal=\"6\""))
        << sent.messages.back();
}

TEST_F(ZipStreamTest, AFailedWriteOfAnyPieceFailsTheCommandAndLeavesNoTarget)
{
    browsingVolume("img");
    fs::create_directories(drive_ / "out");
    // One file to the target: its local header, data and descriptor, its central header, the end record.
    for (unsigned use = 1; use <= 5; ++use) {
        SCOPED_TRACE(use);
        // Clearing starts the count of uses again, so use counts the writes of this command alone.
        platform::clearFaults();
        platform::setFault("WriteFile", platform::ERROR_DISK_FULL, use);
        const Sent sent = sendFileList("targetfile=\"C:\\out\\x.zip\"", {"drive_1\\a.txt"});
        platform::clearFaults();
        EXPECT_EQ(1, sent.code);
        ASSERT_FALSE(sent.messages.empty());
        EXPECT_EQ(std::string::npos, sent.messages.back().find("op=\"end\""));
        // Whatever piece failed, neither the target nor its .partial file may be left, so that
        // nobody finds half an archive.
        EXPECT_FALSE(fs::exists(drive_ / "out" / "x.zip"));
        EXPECT_FALSE(fs::exists(drive_ / "out" / "x.zip.partial"));
    }
}

TEST_F(ZipStreamTest, AFileOverFourGibStreamsAsZip64ThroughFixedBuffers)
{
    browsingVolume("img");
    const fs::path big = drive_ / "img" / "big";
    std::ofstream(big, std::ios::binary).flush();
    // Growing the file this way writes nothing: it is one hole that reads as zeros. 4608 MiB are
    // 4.5 GiB, above the 4 GiB that 32-bit sizes can tell.
    fs::resize_file(big, 4608ull << 20);
    // Nothing of the file is held whole: the heap, at its highest while the archive streams, holds less than
    // 16 MiB more than for the small file alone (whatever the test and the session hold around either).
    size_t smallPeak = 0;
    EXPECT_EQ(0, sendFileList("", {"drive_1\\a.txt"}, &smallPeak).code);
    size_t heapPeak = 0;
    const Sent sent = sendFileList("", {"drive_1\\big", "drive_1\\a.txt"}, &heapPeak);
    EXPECT_EQ(0, sent.code);
    EXPECT_LT(heapPeak, smallPeak + (16u << 20)) << smallPeak;
    // The archive string is empty here, so the readers take the file that sendFileList wrote. big
    // is not extracted; its CRC and size are read from the directory below instead, where the size
    // must be the full 4831838208.
    expectSound(sent.archive, {{"drive_1/a.txt", drive_ / "img" / "a.txt"}});
    EXPECT_EQ("0xe90177c6 4831838208\n",
              tool(sent.archive,
                   "python3 -c \"import sys,zipfile; i=zipfile.ZipFile(sys.argv[1]).getinfo('drive_1/big'); "
                   "print(hex(i.CRC), i.file_size)\" {}")
                  .second);
}

TEST_F(ZipStreamTest, SeventyThousandEntriesStreamAsZip64)
{
    browsingVolume("img");
    const fs::path many = drive_ / "img" / "many";
    fs::create_directories(many);
    // More entries than the 65535 that the 16-bit count in the end record can hold. The files are
    // empty, so the archive is made of headers and not of data.
    for (int i = 0; i < 70000; ++i)
        std::ofstream(many / std::to_string(i), std::ios::binary).flush();
    const Sent lots = sendFileList("", {"drive_1\\many"});
    EXPECT_EQ(0, lots.code);
    EXPECT_EQ(std::vector<std::string>{}, readerComplaints(lots.archive));
    EXPECT_EQ("70001\n", tool(lots.archive, "python3 -c \"import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); "
                                            "z.testzip(); print(len(z.infolist()))\" {}")
                             .second);
}

TEST_F(ZipStreamTest, LongNamesAreWholeAndNamesHoldingASeparatorStayInTheirFolder)
{
    // A member name of some 5,000 bytes, past any fixed header buffer and past the kernel's path limit.
    std::string member = "drive_1/dir";
    int folder = ::open((drive_ / "img" / "dir").c_str(), O_DIRECTORY | O_RDONLY);
    ASSERT_GE(folder, 0);
    for (int level = 0; level < 25; ++level) {
        const std::string element(200, static_cast<char>('a' + level));
        ASSERT_EQ(0, ::mkdirat(folder, element.c_str(), 0755));
        const int below = ::openat(folder, element.c_str(), O_DIRECTORY | O_RDONLY);
        ::close(folder);
        ASSERT_GE(below, 0);
        folder = below;
        member += "/" + element;
    }
    const int file = ::openat(folder, "f", O_CREAT | O_WRONLY, 0644);
    ASSERT_EQ(4, ::write(file, "deep", 4));
    ::close(file);
    ::close(folder);
    member += "/f";
    // A name holding "\" reads with U+F05C in its place: no separator in the archive, so it leads nowhere else.
    std::ofstream(drive_ / "img" / "dir" / "x\\..\\..\\y", std::ios::binary) << "escape";
    // Taken as separators, the backslashes would lead from drive_1/dir/x up two levels to
    // drive_1/y; the searches for y at the end look for that name and for a bare y.
    const std::string escaped = "drive_1/dir/x\xef\x81\x9c..\xef\x81\x9c..\xef\x81\x9cy";
    // A pipe is passed over, never opened (its open would wait for a writer).
    ASSERT_EQ(0, ::mkfifo((drive_ / "img" / "dir" / "pipe").c_str(), 0644));
    browsingVolume("img");
    // The pipe is met twice, inside the folder and by its own name, and neither fails the command.
    const Sent sent = sendFileList("", {"drive_1\\dir", "drive_1\\dir\\pipe"});
    EXPECT_EQ(0, sent.code);
    // Info-ZIP's tools stop at names of 4 KiB; the other readers take the archive whole.
    EXPECT_EQ(std::vector<std::string>{}, readerComplaints(sent.archive, {"unzip"}));
    EXPECT_EQ("deep", tool(sent.archive, "python3 -c \"import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); "
                                         "sys.stdout.write(z.read(sys.argv[2]).decode())\" {} " +
                                             member)
                          .second);
    const std::string names = tool(sent.archive, "python3 -m zipfile -l {}").second;
    // The space after the name marks its end in the list, so a longer name that begins the same
    // does not match.
    EXPECT_NE(std::string::npos, names.find(member + " ")) << names.substr(0, 300);
    EXPECT_NE(std::string::npos, names.find(escaped + " ")) << names.substr(0, 300);
    EXPECT_EQ("escape", tool(sent.archive, "python3 -c \"import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); "
                                           "sys.stdout.write(z.read(sys.argv[2]).decode())\" {} " +
                                               escaped)
                            .second);
    EXPECT_EQ(std::string::npos, names.find("\ny ")) << names.substr(0, 300);
    EXPECT_EQ(std::string::npos, names.find("drive_1/y ")) << names.substr(0, 300);
    EXPECT_EQ(std::string::npos, names.find("pipe")) << names.substr(0, 300);
}

/*
 * Checks how SQLAppService copies database files from a mounted staging volume to their restore
 * targets: where each file goes, how many copies run side by side, and what a failure or a cancel
 * does to the rest. The service runs the engine set in InstallationPaths, here a shell wrapper
 * that leaves traces in the copies folder. A test sets the locations, calls copy(), then reads the
 * traces back. They pile up between runs, so a test that copies twice removes the folder in
 * between.
 */
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/model/staging_volume.h"
#include "hostagents/zurozira/model/testing/fake_restore_volume_set.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"
#include "hostagents/zurozira/sqlserver/tests/sql_mount_host.h"
#include "hostagents/zurozira/syncers/vss_clone_smart_volume_syncer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using sqlserver_testing::SqlMountHost;
using Strings = std::vector<std::string>;

// How many processes of the group still run (a killed child not yet reaped by its parent no longer runs).
int runningInGroup(int group)
{
    int running = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        // Entries of /proc that are no process have no readable stat line, and a process may end
        // between the listing and the read; both are passed over.
        if (!std::getline(stat, text) || text.rfind(')') == std::string::npos)
            continue;
        // The process name stands in brackets and may itself hold spaces or brackets, so the
        // fields are taken after the last one: from "41 (a) b) S 7 40" comes "S 7 40", which gives
        // state S and group 40.
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        char state = 0;
        int parent = 0, processGroup = 0;
        fields >> state >> parent >> processGroup;
        if (processGroup == group && state != 'Z' && state != 'X')
            ++running;
    }
    return running;
}

TEST(ToMountedPathTest, LongestBackedUpMountPointThatBeginsThePath)
{
    const std::map<std::string, std::string> mountMap = {
        {"D:\\", "M:\\d\\"}, {"D:\\Mnt\\", "M:\\mnt\\"}, {"d:\\mnt\\", "M:\\other\\"}, {"F:\\", "M:\\f\\"}};
    struct Case {
        const char* path;
        const char* mounted;
    } const cases[] = {
        {"D:\\SQL\\a.mdf", "M:\\d\\SQL\\a.mdf"},
        {"d:\\sql\\a.mdf", "M:\\d\\sql\\a.mdf"},
        {"D:\\Mnt\\b.ldf", "M:\\mnt\\b.ldf"}, // the first of two equally long ones, in map order
        {"E:\\c.mdf", "E:\\c.mdf"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(toMountedPath(mountMap, c.path), Strings{c.mounted}) << c.path;
}

// A mount's copies run as the copy engine's stand-in behind a wrapper that notes when each starts and ends
// (copies/events), what it was asked (copies/<pid>.record) and its process id (copies/pids), sleeps
// ENGINE_SLEEP seconds, and fails with 7 when its source names a "bad" folder.
class SqlStagingCopyTest : public SqlMountHost {
protected:
    void SetUp() override
    {
        SqlMountHost::SetUp();
        // Saved after the base set-up and put back before the base tear-down, so the base class
        // finds the paths as it left them and no later test runs this engine.
        savedPaths_ = *InstallationPaths::instance();
        std::filesystem::create_directories(drive("C") / "Program Files" / "Talvoro" / "config");
        ConnectorConfig::instance()->setConfigDirectory("C:\\Program Files\\Talvoro\\config");
        const auto fake = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zur-fake-velmor";
        ASSERT_TRUE(std::filesystem::exists(fake)) << fake;
        const std::filesystem::path engine = root_.path() / "tools" / "engine";
        std::ofstream(engine) << "#!/bin/sh\nR=\"$ZUROZIRA_PLATFORM_ROOT/copies\"; mkdir -p \"$R\"\n"
                                 "echo \"start $(date +%s%N)\" >> \"$R/events\"; echo $$ >> \"$R/pids\"\n"
                                 "case \"$*\" in *bad*) export FAKE_VELMOR_EXIT=7;; esac\n"
                                 "sleep \"${ENGINE_SLEEP:-0}\"\n"
                                 "FAKE_VELMOR_RECORD=\"$R/$$.record\" '"
                              << fake.string()
                              << "' \"$@\"\nrc=$?\necho \"end $(date +%s%N)\" >> \"$R/events\"\nexit $rc\n";
        std::filesystem::permissions(engine, std::filesystem::perms::owner_all);
        InstallationPaths::instance()->executablePath = engine.string();

        auto staging = std::make_shared<StagingVolume>();
        staging->setUuid("staging-1");
        set_ = std::make_shared<FakeRestoreVolumeSet>(std::make_shared<CallLog>(), "set-1");
        set_->stagingVolumes.push_back(staging);
        owner_.session = &session_;
        owner_.policyOptions = "";
        ::setenv("ENGINE_SLEEP", "0", 1);
    }
    void TearDown() override
    {
        ::unsetenv("ENGINE_SLEEP");
        ::unsetenv("FAKE_VELMOR_SILENT");
        *InstallationPaths::instance() = savedPaths_;
        SqlMountHost::TearDown();
    }

    void configure(const std::string& maxCopies)
    {
        std::ofstream(drive("C") / "Program Files" / "Talvoro" / "config" / "connector.conf")
            << (maxCopies.empty() ? std::string() : "MaxVelmorProcessCount=" + maxCopies + "\n");
    }
    static RestoreLocations locations(const std::string& xml)
    {
        XmlCommand element;
        element.parse(xml);
        return RestoreLocations(&element);
    }
    // Five files of Sales, backed up in D:\SQL, to E:\T.
    static AppService::ApplicationList fiveFiles()
    {
        return {sqlDatabase("Sales", "SRV",
                            {{"D:\\SQL\\", "a.mdf"},
                             {"D:\\SQL\\", "b.ndf"},
                             {"D:\\SQL\\", "c.ndf"},
                             {"D:\\SQL\\", "d.ndf"},
                             {"D:\\SQL\\", "Sales_log.ldf"}})};
    }
    static std::string fiveFileLocations()
    {
        std::string xml = "<restore-locations>";
        for (const char* name : {"a.mdf", "b.ndf", "c.ndf", "d.ndf", "Sales_log.ldf"})
            xml += "<file source=\"D:\\SQL\" name=\"" + std::string(name) + "\" target=\"E:\\T\"/>";
        return xml + "</restore-locations>";
    }

    // mountMap leads from a backed-up mount point to where it is mounted now, fileMap from a
    // mounted file to its mounted volume. Each call makes a new service, but the locations and the
    // byte count live in owner_, which outlasts it.
    int copy(const AppService::ApplicationList& applications, const std::map<std::string, std::string>& mountMap,
             const std::map<std::string, std::string>& fileMap, bool rename)
    {
        SQLAppService service(nullptr, &owner_);
        return service.copyFilesFromStagingVolumes(applications, {set_}, mountMap, fileMap, rename);
    }

    struct Event {
        long long ns;
        bool start;
    };
    std::vector<Event> events()
    {
        std::vector<Event> out;
        std::ifstream in(root_.path() / "copies" / "events");
        for (std::string kind; in >> kind;) {
            long long ns = 0;
            in >> ns;
            out.push_back({ns, kind == "start"});
        }
        // Copies that run together append to one file, and a time is taken before its line is
        // written, so lines can stand out of order; mostAtOnce() needs them by time.
        std::stable_sort(out.begin(), out.end(), [](const Event& a, const Event& b) { return a.ns < b.ns; });
        return out;
    }
    int mostAtOnce()
    {
        // Starts add one and ends take one away: start, start, end, start, end, end gives 1, 2, 1,
        // 2, 1, 0, and so 2.
        int now = 0, most = 0;
        for (const Event& event : events()) {
            now += event.start ? 1 : -1;
            most = std::max(most, now);
        }
        return most;
    }
    // Each copy as "<source> -> <target> [<files>]", sorted.
    Strings copies()
    {
        Strings out;
        for (const auto& entry : std::filesystem::directory_iterator(root_.path() / "copies")) {
            if (entry.path().extension() != ".record")
                continue;
            std::ifstream in(entry.path());
            std::string source, target, files, previous;
            // A value stands on the line after its option, so the loop keeps the previous line:
            // after "arg:--source" the line "arg:M:\d\SQL" loses its four-character prefix and
            // leaves M:\d\SQL. File names come over standard input, with a six-character prefix.
            for (std::string line; std::getline(in, line); previous = line) {
                if (previous == "arg:--source")
                    source = line.substr(4);
                if (previous == "arg:--target")
                    target = line.substr(4);
                if (previous == "stdin:--file")
                    files += (files.empty() ? "" : " ") + line.substr(6);
            }
            out.push_back(source + " -> " + target + " [" + files + "]");
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    Strings pids()
    {
        Strings out;
        std::ifstream in(root_.path() / "copies" / "pids");
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

    core_testing::LogCapture log_;
    InstallationPaths savedPaths_;
    std::shared_ptr<FakeRestoreVolumeSet> set_;
    SessionContext session_;
};

TEST_F(SqlStagingCopyTest, FileLevelCopiesRunAtMostTheConfiguredNumberAtOnce)
{
    // The second case expects three although all five files lie on D:, so without a usable limit
    // it is the size of the mount map that counts, not the volumes the files use.
    struct Case {
        const char* name;
        std::string configured;
        std::map<std::string, std::string> mountMap;
        int most;
    } const cases[] = {
        {"two at once", "2", {{"D:\\", "M:\\d\\"}}, 2},
        {"0: one per mapped volume", "0", {{"D:\\", "M:\\d\\"}, {"F:\\", "M:\\f\\"}, {"G:\\", "M:\\g\\"}}, 3},
        {"not a number: one per mapped volume", "many", {{"D:\\", "M:\\d\\"}}, 1},
    };
    ::setenv("ENGINE_SLEEP", "1.5", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root_.path() / "copies");
        configure(c.configured);
        owner_.locations = locations(fiveFileLocations());
        owner_.copiedBytes = 0;
        ASSERT_EQ(copy(fiveFiles(), c.mountMap, {}, false), 0);
        EXPECT_EQ(mostAtOnce(), c.most);
        EXPECT_EQ(copies(),
                  (Strings{"M:\\d\\SQL -> E:\\T [M:\\d\\SQL\\Sales_log.ldf]", "M:\\d\\SQL -> E:\\T [M:\\d\\SQL\\a.mdf]",
                           "M:\\d\\SQL -> E:\\T [M:\\d\\SQL\\b.ndf]", "M:\\d\\SQL -> E:\\T [M:\\d\\SQL\\c.ndf]",
                           "M:\\d\\SQL -> E:\\T [M:\\d\\SQL\\d.ndf]"}));
        EXPECT_EQ(owner_.copiedBytes, 5u * 32768u);
    }
}

TEST_F(SqlStagingCopyTest, RenamedFilesAreStagedInTalBesideTheirTargetAndSourceLocationsKeepTheirFolder)
{
    configure("2");
    auto applications = AppService::ApplicationList{
        sqlDatabase("Sales", "SRV", {{"D:\\SQL\\", "a.mdf"}, {"D:\\Logs\\", "Sales_log.ldf"}})};
    // Only a.mdf has a location. Sales_log.ldf has none and so goes back to the folder it was
    // backed up from; renaming adds tal to both targets.
    owner_.locations = locations("<restore-locations><file source=\"D:\\SQL\" name=\"a.mdf\" target=\"E:\\T\"/>"
                                 "</restore-locations>");
    ASSERT_EQ(copy(applications, {{"D:\\", "M:\\d\\"}}, {}, true), 0);
    EXPECT_EQ(copies(), (Strings{"M:\\d\\Logs -> D:\\Logs\\tal [M:\\d\\Logs\\Sales_log.ldf]",
                                 "M:\\d\\SQL -> E:\\T\\tal [M:\\d\\SQL\\a.mdf]"}));

    std::filesystem::remove_all(root_.path() / "copies");
    owner_.locations = locations("<restore-locations usesourcelocation=\"true\"/>");
    ASSERT_EQ(copy(applications, {{"D:\\", "M:\\d\\"}}, {}, false), 0);
    EXPECT_EQ(copies(), (Strings{"M:\\d\\Logs -> D:\\Logs [M:\\d\\Logs\\Sales_log.ldf]",
                                 "M:\\d\\SQL -> D:\\SQL [M:\\d\\SQL\\a.mdf]"}));
}

TEST_F(SqlStagingCopyTest, VolumeLevelCopiesEachVolumeWithATargetAndItsContainersBesideTal)
{
    owner_.locations = locations("<restore-locations><volume source=\"D:\\\" target=\"E:\\Target\\tal\"/>"
                                 "</restore-locations>");
    ASSERT_EQ(copy(fiveFiles(), {{"D:\\", "M:\\d\\"}, {"F:\\", "M:\\f\\"}},
                   {{"M:\\d\\SQL\\a.mdf", "M:\\d\\"}, {"M:\\d\\FS\\*", "m:\\D\\"}, {"M:\\f\\x.mdf", "M:\\f\\"}}, true),
              0);
    EXPECT_EQ(copies(),
              (Strings{"M:\\d\\ -> E:\\Target\\ [M:\\d\\FS\\*]", "M:\\d\\ -> E:\\Target\\tal\\ [M:\\d\\SQL\\a.mdf]"}));
}

TEST_F(SqlStagingCopyTest, FailingCopyEndsTheCopyWithItsCodeAndItsBytesStillCount)
{
    // One at a time, so that the failure of the second copy is known before the third could start.
    configure("1");
    // The code a copy of a "bad" folder ends with, on its own.
    VssCloneSmartVolumeSyncer alone(set_, SyncerVolumeMetadataMap(), "M:\\d\\bad", "E:\\T", "", {"M:\\d\\bad\\b.ndf"},
                                    &session_);
    // open() succeeds even for a copy that will fail, so the code is read after wait(). Taking it
    // from a lone run spares the test a fixed number.
    ASSERT_EQ(alone.open(), 0);
    alone.wait();
    const int32_t expected = alone.getExecutionResult().getErrorCode();
    ASSERT_NE(expected, 0);
    // The lone run left a record too, which would make the count below three instead of two.
    std::filesystem::remove_all(root_.path() / "copies");

    owner_.locations = locations("<restore-locations><file source=\"D:\\SQL\" name=\"a.mdf\" target=\"E:\\T\"/>"
                                 "<file source=\"D:\\bad\" name=\"b.ndf\" target=\"E:\\T\"/>"
                                 "<file source=\"D:\\SQL\" name=\"c.ndf\" target=\"E:\\T\"/></restore-locations>");
    auto applications = AppService::ApplicationList{
        sqlDatabase("Sales", "SRV", {{"D:\\SQL\\", "a.mdf"}, {"D:\\bad\\", "b.ndf"}, {"D:\\SQL\\", "c.ndf"}})};
    EXPECT_EQ(copy(applications, {{"D:\\", "M:\\d\\"}}, {}, false), expected);
    EXPECT_EQ(copies().size(), 2u); // the third never started
    EXPECT_EQ(owner_.copiedBytes, 2u * 32768u);
}

TEST_F(SqlStagingCopyTest, CancelStopsEveryRunningCopyAndWaitsForIt)
{
    configure("2");
    ::setenv("FAKE_VELMOR_SILENT", "1", 1); // each copy runs until it is ended
    owner_.locations = locations(fiveFileLocations());
    // The job is cancelled once both copies of the first pass run (they never end on their own).
    std::atomic<int64_t> cancelledAt{0};
    // copy() holds this thread until it returns, so the cancel has to come from another one. The
    // wait ends after about 600 x 50 ms = 30 seconds, and the cancel then comes all the same, so
    // copies that never start can't leave the test waiting for them.
    std::thread canceller([this, &cancelledAt] {
        for (int waited = 0; pids().size() < 2 && waited < 600; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Taken before the cancel is set, so the measured time covers the whole reaction.
        cancelledAt = std::chrono::steady_clock::now().time_since_epoch().count();
        session_.setCancelled();
    });
    const int result = copy(fiveFiles(), {{"D:\\", "M:\\d\\"}}, {}, false);
    const std::chrono::steady_clock::duration afterCancel(std::chrono::steady_clock::now().time_since_epoch().count() -
                                                          cancelledAt.load());
    // Joined before the function can end, since destroying a thread that can still be joined ends
    // the program.
    canceller.join();
    EXPECT_EQ(result, 5140);
    EXPECT_LT(afterCancel, std::chrono::seconds(5)); // at most one more pass, then the stops and waits
    const Strings started = pids();
    EXPECT_EQ(started.size(), 2u); // no copy started after the cancel
    for (const std::string& pid : started)
        EXPECT_EQ(runningInGroup(std::stoi(pid)), 0) << "copy " << pid << " still runs";
    EXPECT_NE(log_.text().find("cancel requested"), std::string::npos);
}

} // namespace

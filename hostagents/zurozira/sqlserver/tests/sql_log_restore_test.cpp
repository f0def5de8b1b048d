/*
 * Checks what happens to log backup files after they are made: choosing files by time, deleting
 * old ones and replaying them into a restored database. File stamps are milliseconds, while the
 * service takes times as seconds with a microsecond part. The replay fixture makes real log
 * backups with backUpAt, puts the database back to an earlier moment with restoredTo, and then
 * compares the statements sent to sqlcmd and the stored state. The agent's clock and the simulated
 * server's clock must agree, or file names and log times would not match.
 */
#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"
#include "hostagents/zurozira/sqlserver/sql_log_files.h"
#include "hostagents/zurozira/sqlserver/tests/sql_server_host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>

namespace {

namespace fs = std::filesystem;
using sqlserver_testing::SetClock;
using sqlserver_testing::SqlServerHost;

// Sets an environment variable for the scope (the stand-in and the C library's time zone read them).
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : name_(name)
    {
        // The old value is copied at once, because setenv may invalidate the pointer that getenv
        // returned. The tzset call makes the C library take up a changed TZ.
        if (const char* old = std::getenv(name))
            old_ = old;
        ::setenv(name, value.c_str(), 1);
        ::tzset();
    }
    ~ScopedVariable()
    {
        // A variable that was not set before is removed again, which is different from setting it
        // to an empty text.
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
        ::tzset();
    }

private:
    // Holds just the pointer, so the name must outlive the object; the callers here pass literals.
    const char* name_;
    std::optional<std::string> old_;
};

std::vector<std::string> namesIn(const fs::path& folder)
{
    std::vector<std::string> names;
    if (fs::exists(folder))
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so names are sorted before they are compared. A
    // missing folder gives an empty list.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(SqlLogFiles, StopAtTimeInTheServersZone)
{
    const SqlLogTime stop{1700000000, 250000}; // 2023-11-14 22:13:20.250 UTC
    // An offset in the zone text is added to UTC: GMT-0530 turns 22:13:20 into 16:43:20, whatever
    // the host's zone. The dst flag adds an hour. A zone without an offset, such as Pacific, falls
    // back to the host's TZ, where the POSIX text XYZ-3 means three hours ahead of UTC and so
    // gives 01:13:20 on the next day.
    struct Case {
        const char* zone;
        bool dst;
        const char* hostZone;
        const char* text;
    } cases[] = {
        {"GMT-0530", false, "XYZ-3", "2023-11-14 16:43:20.250"},
        {"GMT+0100", false, "XYZ-3", "2023-11-14 23:13:20.250"},
        {"GMT", false, "XYZ-3", "2023-11-14 22:13:20.250"},
        {"GMT", true, "XYZ-3", "2023-11-14 23:13:20.250"},
        {"Pacific", false, "UTC0", "2023-11-14 22:13:20.250"},
        {"Pacific", false, "XYZ-3", "2023-11-15 01:13:20.250"},
    };
    for (const Case& c : cases) {
        ScopedVariable zone("TZ", c.hostZone);
        EXPECT_EQ(formatStopAtTime(stop, c.zone, c.dst), c.text) << c.zone << " " << c.dst << " " << c.hostZone;
    }
}

TEST(SqlLogFiles, SelectionsByTimeStamp)
{
    // The stamp is the number after the last underscore. Files are returned by rising stamp, and
    // equal stamps keep their input order, so b_2000 stays before a_2000.
    const std::vector<std::string> files = {"L:\\I\\D\\talvoro_3000.trn", "L:\\I\\D\\talvoro_1000.trn",
                                            "L:\\I\\D\\talvoro_x.trn",    "L:\\I\\D\\talvoro_2500.trn",
                                            "L:\\I\\D\\b_2000.trn",       "L:\\I\\D\\a_2000.trn",
                                            "L:\\I\\D\\talvoro_4000.trn"};
    core_testing::LogCapture log;
    // With a stop time the selection runs from the start, inclusive, to the first file stamped at
    // or after the stop. Here that is the 3000 file, so 4000 is left out.
    EXPECT_EQ(selectLogFilesForRestore(files, {2, 0}, {3, 0}),
              (std::vector<std::string>{"L:\\I\\D\\b_2000.trn", "L:\\I\\D\\a_2000.trn", "L:\\I\\D\\talvoro_2500.trn",
                                        "L:\\I\\D\\talvoro_3000.trn"}));
    EXPECT_EQ(selectLogFilesForRestore(files, {2, 100000}, {}),
              (std::vector<std::string>{"L:\\I\\D\\talvoro_2500.trn"}));
    EXPECT_EQ(selectLogFilesBefore(files, 3),
              (std::vector<std::string>{"L:\\I\\D\\talvoro_1000.trn", "L:\\I\\D\\b_2000.trn", "L:\\I\\D\\a_2000.trn",
                                        "L:\\I\\D\\talvoro_2500.trn"}));
    uint64_t newest = 99;
    // Files stamped before the limit are chosen except the newest of them, whose time is reported
    // in whole seconds. Before 1 s there is none, so newest becomes 0. Before 3 s the 2500 file is
    // held back and newest is 2.
    EXPECT_EQ(selectLogFilesBeforeKeepingNewest(files, 1, newest), std::vector<std::string>{});
    EXPECT_EQ(newest, 0u);
    EXPECT_EQ(selectLogFilesBeforeKeepingNewest(files, 3, newest),
              (std::vector<std::string>{"L:\\I\\D\\talvoro_1000.trn", "L:\\I\\D\\b_2000.trn", "L:\\I\\D\\a_2000.trn"}));
    EXPECT_EQ(newest, 2u);
    // A name without a stamp is passed over with a warning, never an end of the operation.
    EXPECT_NE(log.text().find("L:\\I\\D\\talvoro_x.trn"), std::string::npos);
}

class SqlLogReplayTest : public SqlServerHost {
protected:
    void SetUp() override
    {
        SqlServerHost::SetUp();
        fs::create_directories(drive("L"));
        auto made = instance("MSSQLSERVER");
        platform::SqlServerDatabase sales = database("Sales");
        sales.fullBackup = true;
        made.databases.push_back(sales);
        save(made);
        platform::setClock(&clock_);
    }
    void TearDown() override
    {
        platform::setClock(nullptr);
        SqlServerHost::TearDown();
    }
    // The database of the host's default instance.
    std::shared_ptr<VssApplication> sales()
    {
        return std::make_shared<VssApplication>("Sales", "Sales", "SqlServerWriter", "SQLServer", host_,
                                                "\\" + host_ + "\\Sales");
    }
    // Log backups made at each time, the stand-in's clock lined up with the agent's.
    void backUpAt(const std::vector<int64_t>& times)
    {
        for (int64_t ms : times) {
            clock_.ms = ms;
            // The agent's clock names the file and this variable sets the server's time for the
            // same backup. Both are needed, as a replay picks files by name while the server
            // judges them by log time.
            ScopedVariable standIn("ZUR_SQLCMD_CLOCK_MS", std::to_string(ms));
            uint64_t bytes = 0;
            ASSERT_EQ(service_.backupLogToLogVolume(sales(), "", "", true, "", "L:\\", false, bytes, 0, 0), 0)
                << service_.getErrorMsg();
        }
    }
    // The database as a restore without recovery leaves it: restoring, rolled forward to the given time.
    void restoredTo(int64_t ms)
    {
        auto made = load("MSSQLSERVER");
        for (auto& found : made.databases) {
            if (found.name == "Sales") {
                found.state = "RESTORING";
                found.logTime = ms;
            }
        }
        save(made);
    }
    platform::SqlServerDatabase stored()
    {
        for (const auto& found : load("MSSQLSERVER").databases)
            if (found.name == "Sales")
                return found;
        ADD_FAILURE();
        return {};
    }
    std::string restoreOf(int64_t ms, const std::string& stopAt = "")
    {
        return "SET LANGUAGE us_english; RESTORE LOG [Sales] FROM DISK=N'L:\\" + host_ + "\\Sales\\talvoro_" +
               std::to_string(ms) + ".trn' WITH NORECOVERY" + (stopAt.empty() ? "" : ", STOPAT = '" + stopAt + "'");
    }
    fs::path folder() { return drive("L") / host_ / "Sales"; }

    SetClock clock_;
    SQLAppService service_{nullptr, nullptr};
    const std::string recovery_ = "SET LANGUAGE us_english; RESTORE DATABASE [Sales] WITH RECOVERY";
};

TEST_F(SqlLogReplayTest, LogFoldersOfADatabaseAndOfItsSource)
{
    auto copy = std::make_shared<VssApplication>("\\H2\\I2\\Copy", "Copy", "SqlServerWriter", "SQLServer", "H2\\I2",
                                                 "\\H2\\I2\\Copy");
    for (const char* root : {"L:\\", "L:"}) {
        // The current layout, with an instance folder, comes first and the older one, with the
        // database directly on the volume, second. When a pair maps the copy to its source, the
        // source's folders are returned instead.
        EXPECT_EQ(service_.getLogFoldersForQuorlin(copy, root, {}),
                  (std::vector<std::string>{"L:\\I2\\Copy", "L:\\Copy"}));
        EXPECT_EQ(service_.getLogFoldersForQuorlin(copy, root, {{copy, sales()}}),
                  (std::vector<std::string>{"L:\\" + host_ + "\\Sales", "L:\\Sales"}));
    }
}

TEST_F(SqlLogReplayTest, RetentionByGeneration)
{
    core_testing::LogCapture log;
    // The limit passed below is 3 seconds. Generation 1 deletes the files stamped before it and
    // leaves newestKept at the caller's 77. Generation 2 spares the newest earlier file in each
    // folder: 2000 in the current one and 1500 in the older. The older folder is handled last, so
    // newestKept ends as 1, from 1500 ms.
    struct Case {
        int32_t generation;
        std::vector<std::string> left;
        std::vector<std::string> leftInOlderFolder;
        uint64_t newestKept;
    } cases[] = {
        {1, {"notes.txt", "talvoro_3000.trn", "talvoro_x.trn"}, {"talvoro_3500.trn"}, 77},
        {2, {"notes.txt", "talvoro_2000.trn", "talvoro_3000.trn", "talvoro_x.trn"}, {"talvoro_1500.trn", "talvoro_3500.trn"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.generation);
        fs::remove_all(drive("L"));
        fs::create_directories(drive("L") / "Sales");
        backUpAt({1000, 2000, 3000});
        std::ofstream(folder() / "notes.txt") << "kept";
        std::ofstream(folder() / "talvoro_x.trn") << "no stamp";
        // The older layout, <volume>\<database>, read after the current one.
        for (const char* name : {"talvoro_500.trn", "talvoro_1500.trn", "talvoro_3500.trn"})
            std::ofstream(drive("L") / "Sales" / name) << "older";
        uint64_t newestKept = 77;
        EXPECT_TRUE(service_.cleanupLog(sales(), "L:", 3, c.generation, newestKept));
        EXPECT_EQ(namesIn(folder()), c.left);
        EXPECT_EQ(namesIn(drive("L") / "Sales"), c.leftInOlderFolder);
        EXPECT_EQ(newestKept, c.newestKept);
    }
    // The current folder alone holding files sets the newest kept time.
    fs::remove_all(drive("L") / "Sales");
    // Builds on what generation 2 left behind, the 2000 and 3000 files. With the limit at 4
    // seconds both are old enough, so 3000 is kept as the newest and 2000 goes.
    uint64_t newestKept = 0;
    EXPECT_TRUE(service_.cleanupLog(sales(), "L:\\", 4, 2, newestKept));
    EXPECT_EQ(namesIn(folder()), (std::vector<std::string>{"notes.txt", "talvoro_3000.trn", "talvoro_x.trn"}));
    EXPECT_EQ(newestKept, 3u);
    EXPECT_NE(log.text().find("talvoro_x.trn"), std::string::npos);
}

TEST_F(SqlLogReplayTest, ReplayToAPointInTime)
{
    ScopedVariable zone("TZ", "UTC0");
    backUpAt({1000, 2000, 2500, 3000, 4000});

    // Restored at 2 s: the 2000 file is older than the database (passed over), 2500 and 3000 apply, and the
    // 3000 file stops at 3 s; then the recovery. The 4000 file is never read.
    restoredTo(2000);
    // The log backups above were recorded too, so the record is cleared to leave just the
    // statements of the replay.
    fs::remove(root_.path() / "sqlcmd.queries");
    EXPECT_TRUE(service_.restoreLogs(sales(), "", "", {"L:\\"}, {2, 0}, {3, 0}, "GMT", false, true, {}));
    const std::string stopAt = "1970-01-01 00:00:03.000";
    EXPECT_EQ(queries(), (std::vector<std::string>{restoreOf(2000, stopAt), restoreOf(2500, stopAt),
                                                   restoreOf(3000, stopAt), recovery_}));
    EXPECT_EQ(stored().state, "ONLINE");
    EXPECT_EQ(stored().logTime, 3000);

    // No stop time: no STOPAT, and only the first file at or after the start; without recovery it stays restoring.
    restoredTo(2000);
    fs::remove(root_.path() / "sqlcmd.queries");
    // The start of 2.2 s passes over the 2000 file and makes 2500 the first match.
    EXPECT_TRUE(service_.restoreLogs(sales(), "", "", {"L:\\"}, {2, 200000}, {}, "GMT", false, false, {}));
    EXPECT_EQ(queries(), std::vector<std::string>{restoreOf(2500)});
    EXPECT_EQ(stored().state, "RESTORING");
    EXPECT_EQ(stored().logTime, 2500);

    // An empty file counts as applied.
    std::ofstream(folder() / "talvoro_2700.trn").flush();
    fs::remove(root_.path() / "sqlcmd.queries");
    EXPECT_TRUE(service_.restoreLogs(sales(), "", "", {"L:\\"}, {2, 600000}, {}, "GMT", false, false, {}));
    EXPECT_EQ(queries(), std::vector<std::string>{restoreOf(2700)});
    fs::remove(folder() / "talvoro_2700.trn");

    // A success, then a gap (the 2500 file is gone): false, and no recovery.
    fs::remove(folder() / "talvoro_2500.trn");
    restoredTo(1000);
    fs::remove(root_.path() / "sqlcmd.queries");
    // From 1000 the 2000 file applies, but 3000 does not follow on without 2500. The replay ends
    // there, so the 4000 file is not tried and the database stays open for more logs.
    EXPECT_FALSE(service_.restoreLogs(sales(), "", "", {"L:\\"}, {2, 0}, {4, 0}, "GMT", false, true, {}));
    const std::string toFour = "1970-01-01 00:00:04.000";
    EXPECT_EQ(queries(), (std::vector<std::string>{restoreOf(2000, toFour), restoreOf(3000, toFour)}));
    EXPECT_EQ(stored().state, "RESTORING");

    // Every selected file failing is a failure too.
    restoredTo(500);
    // With no stop time just the 3000 file is chosen, and it cannot follow on from a database that
    // stands at 500.
    EXPECT_FALSE(service_.restoreLogs(sales(), "", "", {"L:\\"}, {3, 0}, {}, "GMT", false, true, {}));
    EXPECT_EQ(stored().state, "RESTORING");

    // Nothing to replay: only the recovery.
    fs::remove(root_.path() / "sqlcmd.queries");
    // A folder that does not exist counts as having no files, not as an error, so the database
    // left restoring by the step before is simply recovered.
    EXPECT_TRUE(service_.restoreLogs(sales(), "", "", {"L:\\Nowhere"}, {2, 0}, {3, 0}, "GMT", false, true, {}));
    EXPECT_EQ(queries(), std::vector<std::string>{recovery_});
    EXPECT_EQ(stored().state, "ONLINE");
}

} // namespace

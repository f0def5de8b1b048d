/*
 * Checks how the sizer works out the size of a log staging disk, for a first disk and again after
 * one has filled up. The fixture sets a fake clock, a temporary platform root and a fake SQL
 * service under it, and a table stands in for the file sizes. Expected sizes therefore follow from
 * the policy options, the data size, the previous disk and the log backups on the mount point.
 * Ages count from one fixed instant, so a helper that moves the clock has to put it back before
 * the sizer runs.
 */
#include "hostagents/zurozira/vss/backup/log_staging_disk_sizer.h"

#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/sqlserver/testing/fake_sql_app_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using sqlserver_testing::FakeSqlAppService;
namespace fs = std::filesystem;

constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kDay = 86400;
constexpr int64_t kLogStagingDiskSizerNow = 1700000000;
// The temporary platform root maps this path to its own drives/C/LogStage, which is where the
// tests put their files.
const std::string kMountPoint = "C:\\LogStage";

// Data files are tens of GiB: their allocated sizes come from a table, as the file system would give them.
class TableSizer : public LogStagingDiskSizer {
public:
    using LogStagingDiskSizer::LogStagingDiskSizer;
    std::map<std::string, uint64_t> sizes;
    // A path is found only if it is spelled exactly as in the table, letter case included;
    // otherwise the result is false and bytes keeps its value.
    bool fileSpecSize(const std::string& path, uint64_t& bytes) override
    {
        auto found = sizes.find(path);
        if (found == sizes.end())
            return false;
        bytes = found->second;
        return true;
    }
};

class LogStagingDiskSizerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(root_.path() / "drives/C/LogStage");
        clock_.setNow(std::chrono::system_clock::time_point(std::chrono::seconds(kLogStagingDiskSizerNow)));
        platform::setClock(&clock_);
        sql_ = std::make_shared<FakeSqlAppService>(record_);
        sql_->databaseFiles["sales"] = {"D:\\data\\sales.mdf", "D:\\data\\sales_2.NDF", "E:\\logs\\sales.ldf"};
    }
    void TearDown() override { platform::setClock(nullptr); }

    std::shared_ptr<VssApplication> database(const std::string& name,
                                             const std::string& writer = VssWriterNames::kSqlServerWriter)
    {
        return std::make_shared<VssApplication>(name, name, writer, writer, "SRV", "SRV");
    }
    // One database "sales" whose .mdf and .ndf hold the data size between them (the .ldf never counts).
    std::unique_ptr<TableSizer> sizer(const std::string& policyOptions, uint64_t dataSize,
                                      LogStagingDiskSizer::PreviousDisk previous = {},
                                      const std::string& appOptions = "")
    {
        auto made = std::make_unique<TableSizer>(
            sql_, std::vector<LogStagingDiskSizer::Database>{{database("sales"), appOptions}}, policyOptions,
            previous, kMountPoint);
        // The second file gets a quarter and the first the rest, so the two add up to dataSize
        // even when it does not divide: 1 byte becomes 1 and 0. For 100 GiB they are 75 and 25,
        // and a sizer that missed the upper-case .NDF would arrive at 70 GiB instead of 90.
        made->sizes = {{"D:\\data\\sales.mdf", dataSize - dataSize / 4},
                       {"D:\\data\\sales_2.NDF", dataSize / 4},
                       {"E:\\logs\\sales.ldf", 500 * kGiB}};
        return made;
    }
    // A log backup on the staging disk, written as the SQL service writes them, of the given age.
    void logBackupAged(uint64_t ageMs)
    {
        // The service stamps the file name with the current time, so the clock goes back by the
        // age for this one call and returns to now below.
        clock_.setNow(
            std::chrono::system_clock::time_point(std::chrono::milliseconds(kLogStagingDiskSizerNow * 1000 - ageMs)));
        uint64_t bytes = 0;
        ASSERT_EQ(0, sql_->backupLogToLogVolume(database("sales"), "", "", false, "", kMountPoint, false, bytes, 0,
                                                0));
        clock_.setNow(std::chrono::system_clock::time_point(std::chrono::seconds(kLogStagingDiskSizerNow)));
    }

    core_testing::TempPlatformRoot root_{"log-staging-disk-sizer"};
    core_testing::LogCapture log_;
    platform::testing::FakeClock clock_;
    FakeSqlAppService::Record record_;
    std::shared_ptr<FakeSqlAppService> sql_;
};

TEST_F(LogStagingDiskSizerTest, InitialSize)
{
    // The estimates fit data size x daily change rate x (retention + buffer days), rounded up to a
    // multiple of 10 GiB. With 10 percent, 7 days and a buffer of 2, 100 GiB gives 100 x 0.1 x 9 =
    // 90 GiB, and 95 GiB gives 85.5, so 90 as well. With no changerate option the rate falls as
    // the data grows: 1000 GiB takes 7 percent and 2500 GiB takes 4.
    struct Case {
        const char* name;
        std::string policyOptions;
        uint64_t dataSize;
        // Rows that fill this in have 1 byte of data, so the estimate hardly weighs. The results
        // fit twice the used space: 100 GiB with 80 free has 20 used and shrinks to 40, while with
        // 60 used the disk stays at 100. Free space above the size counts as nothing used, which
        // leaves the minimum of 10 GiB.
        LogStagingDiskSizer::PreviousDisk previous;
        uint64_t expected;
    } cases[] = {
        {"100 GiB of data", "logbackupretention#7", 100 * kGiB, {}, 90 * kGiB},
        {"95 GiB of data rounds up", "logbackupretention#7|logsizebuffer#2", 95 * kGiB, {}, 90 * kGiB},
        {"change rate given", "logbackupretention#7|changerate#20", 100 * kGiB, {}, 180 * kGiB},
        {"7 percent from 400 GiB", "logbackupretention#1|logsizebuffer#0", 1000 * kGiB, {}, 70 * kGiB},
        {"4 percent from 2 TiB", "logbackupretention#1|logsizebuffer#0", 2500 * kGiB, {}, 100 * kGiB},
        {"no retention", "", 100 * kGiB, {}, 0},
        {"shrinks a mostly empty disk", "logbackupretention#7", 1, {100 * kGiB, 80 * kGiB, 0, 7 * kDay}, 40 * kGiB},
        {"keeps a used disk", "logbackupretention#7", 1, {100 * kGiB, 40 * kGiB, 0, 7 * kDay}, 100 * kGiB},
        {"keeps a disk of a short window", "logbackupretention#7", 1, {100 * kGiB, 80 * kGiB, 0, 6 * kDay},
         100 * kGiB},
        {"10 GiB never shrinks", "logbackupretention#7", 1, {10 * kGiB, 10 * kGiB - 1, 0, 7 * kDay}, 10 * kGiB},
        {"an empty disk keeps one quantum", "logbackupretention#7", 1, {100 * kGiB, 100 * kGiB, 0, 7 * kDay},
         10 * kGiB},
        {"free space above the size", "logbackupretention#7", 1, {100 * kGiB, 200 * kGiB, 0, 7 * kDay}, 10 * kGiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto made = sizer(c.policyOptions, c.dataSize, c.previous);
        // No row expects this value, so the row without retention proves that 0 is really written.
        uint64_t bytes = 12345;
        ASSERT_TRUE(made->computeInitialLogStagingDiskSize(bytes)) << made->error();
        EXPECT_EQ(c.expected, bytes);
    }
}

// Databases that hold no log to keep add nothing.
TEST_F(LogStagingDiskSizerTest, OnlyFullRecoverySqlDatabasesCount)
{
    sql_->databaseFiles["simple"] = {"D:\\data\\simple.mdf"};
    sql_->simpleDatabases = {"simple"};
    TableSizer made(sql_,
                    {{database("sales"), ""}, {database("simple"), ""}, {database("mail", "Microsoft Exchange Writer"), ""},
                     {database("unknown"), ""}},
                    "logbackupretention#8|logsizebuffer#2", {}, kMountPoint);
    // The fixture also lists sales_2.NDF for this database, but it has no entry here: its lookup
    // fails, and it adds nothing without failing the whole sum. That leaves 50 GiB x 10 percent x
    // (8 + 2) days = 50 GiB.
    made.sizes = {{"D:\\data\\sales.mdf", 50 * kGiB}, {"D:\\data\\simple.mdf", 500 * kGiB}};
    uint64_t bytes = 0;
    ASSERT_TRUE(made.computeInitialLogStagingDiskSize(bytes));
    EXPECT_EQ(50 * kGiB, bytes);

    // A missing SQL service is not an error here: the call succeeds and overwrites the 50 GiB
    // still in bytes with 0.
    TableSizer without(nullptr, {{database("sales"), ""}}, "logbackupretention#8", {}, kMountPoint);
    ASSERT_TRUE(without.computeInitialLogStagingDiskSize(bytes));
    EXPECT_EQ(0u, bytes);
    EXPECT_NE(std::string::npos,
              log_.text().find("computeLogSizeForApplication - Application service for SQL Server not found\n"));
}

TEST_F(LogStagingDiskSizerTest, SizeAfterAFullDisk)
{
    // Before the window reaches the retention, growth follows the age of the oldest log backup.
    // Retention and buffer are 9 days or 216 hours, and 216 / 36 = 6, so 10 GiB becomes 60; 35
    // hours and 1 ms count as 36. At 400 hours the ratio is only 54 percent, so the floor of 120
    // percent applies.
    struct Case {
        const char* name;
        std::string policyOptions;
        LogStagingDiskSizer::PreviousDisk previous;
        std::vector<uint64_t> logAgesMs;
        // Once the window spans all 7 days, the larger of the grown disk and the estimate wins.
        // The estimate for 100 GiB of data is 90: a disk of 100 grows to 120 and wins, one of 50
        // grows to 60 and loses. The fixed size is 25 GiB exactly, not rounded up to 30.
        uint64_t expected;
    } cases[] = {
        {"no log backup: doubles", "logbackupretention#7", {100 * kGiB, 0, 0, 3 * kDay}, {}, 200 * kGiB},
        {"oldest 36 h: 600 percent", "logbackupretention#7|logsizebuffer#2", {10 * kGiB, 0, 0, 3 * kDay},
         {36 * 3600000ull, 2 * 3600000ull}, 60 * kGiB},
        {"an hour begun counts whole", "logbackupretention#7", {10 * kGiB, 0, 0, 3 * kDay}, {35 * 3600000ull + 1},
         60 * kGiB},
        {"a future time counts as now", "logbackupretention#7", {10 * kGiB, 0, 0, 3 * kDay}, {0}, 10 * kGiB},
        {"old logs: at least 120 percent", "logbackupretention#7", {100 * kGiB, 0, 0, 3 * kDay}, {400 * 3600000ull},
         120 * kGiB},
        {"full window: 120 percent over the estimate", "logbackupretention#7", {100 * kGiB, 0, 0, 7 * kDay}, {},
         120 * kGiB},
        {"full window: the estimate over 120 percent", "logbackupretention#7", {50 * kGiB, 0, 0, 7 * kDay}, {},
         90 * kGiB},
        {"full window: resize percent given", "logbackupretention#7|logresizepercent#50", {100 * kGiB, 0, 0, 7 * kDay},
         {}, 150 * kGiB},
        {"fixed size", "logbackupretention#7|logstagingdisksize#25", {100 * kGiB, 0, 0, 3 * kDay}, {},
         26843545600ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_.path() / "drives/C/LogStage");
        fs::create_directories(root_.path() / "drives/C/LogStage/sub");
        for (uint64_t age : c.logAgesMs)
            logBackupAged(age);
        // One file is dated a day ahead, and the other has no date in its name. Both lie in a
        // subfolder, and the first has an upper-case extension, so the search must descend and
        // ignore case to meet them.
        if (std::string(c.name) == "a future time counts as now") {
            std::ofstream(root_.path() / "drives/C/LogStage/sub" /
                          ("sales_" + std::to_string((kLogStagingDiskSizerNow + kDay) * 1000) + ".TRN"));
            std::ofstream(root_.path() / "drives/C/LogStage/sub/sales_nodate.trn");
        }
        auto made = sizer(c.policyOptions, 100 * kGiB, c.previous);
        uint64_t bytes = 0;
        ASSERT_TRUE(made->recomputeLogStagingDiskSize(bytes)) << made->error();
        EXPECT_EQ(c.expected, bytes);
    }
    EXPECT_NE(std::string::npos, log_.text().find("sales_nodate.trn"));
}

// The log backups of earlier jobs are found in every folder of the volume, whatever the case of their extension.
TEST_F(LogStagingDiskSizerTest, FindsLogBackupsBelowTheMountPointIgnoringCase)
{
    fs::create_directories(root_.path() / "drives/C/LogStage/a/b");
    std::ofstream(root_.path() / "drives/C/LogStage/a/b/x_1.TrN");
    std::ofstream(root_.path() / "drives/C/LogStage/x_2.trn");
    std::ofstream(root_.path() / "drives/C/LogStage/x_3.trn.bak");
    std::ofstream(root_.path() / "drives/C/outside_4.trn");
    auto made = sizer("", 1);
    // The entry already present shows that findFiles replaces the contents of the vector and does
    // not append to them.
    std::vector<std::string> files = {"left over"};
    made->findFiles(kMountPoint, files, ".trn");
    std::sort(files.begin(), files.end());
    EXPECT_EQ((std::vector<std::string>{"C:\\LogStage\\a\\b\\x_1.TrN", "C:\\LogStage\\x_2.trn"}), files);
}

TEST_F(LogStagingDiskSizerTest, OptionsThatAreNotWholeNumbersFailNamingThem)
{
    struct Case {
        std::string policyOptions;
        std::string appOptions;
        // Picks the method under test. The last row shows a difference between them: recomputing
        // fails without a retention, while the initial size accepts that and gives 0.
        bool recompute;
        std::string named;
    } cases[] = {
        {"logbackupretention#seven", "", false, "logbackupretention"},
        {"logbackupretention#7|logsizebuffer#2.5", "", false, "logsizebuffer"},
        {"logbackupretention#7|changerate#-1", "", false, "changerate"},
        {"logbackupretention#7", "changerate#ten", false, "changerate"},
        {"logbackupretention#7|logresizepercent#20%", "", true, "logresizepercent"},
        {"", "", true, "logbackupretention"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.policyOptions + " " + c.appOptions);
        auto made = sizer(c.policyOptions, 100 * kGiB, {100 * kGiB, 0, 0, 7 * kDay}, c.appOptions);
        uint64_t bytes = 0;
        if (c.recompute) {
            EXPECT_FALSE(made->recomputeLogStagingDiskSize(bytes));
        } else {
            LogStagingDiskSizer::Database sales{database("sales"), c.appOptions};
            EXPECT_FALSE(made->computeLogSizeForApplication(sales, bytes));
        }
        EXPECT_NE(std::string::npos, made->error().find(c.named));
    }
}

} // namespace

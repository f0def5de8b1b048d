// The previous backup's consistency point as both roads read it from the catalog the agent writes: the backup road
// (the copy engine's last backup date, the start of the question to cluster nodes) and the restore road (the start
// of the transaction-log roll-forward). Both must give the same instant, whatever the letter case of the daylight
// flag.
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/jobs/backup/backup_catalog.h"
#include "hostagents/zurozira/model/host.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/vss/applications/application_vss_requestor.h"
#include "hostagents/zurozira/vss/backup/vss_backup_handler.h"
#include "hostagents/zurozira/vss/restore/service/vss_restore_handler.h"
#include "hostagents/zurozira/vss/restore/service/vss_restore_service.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

namespace {

// A host five hours west of UTC, in daylight time or not.
class HostWest : public Host {
public:
    explicit HostWest(bool daylight) : daylight_(daylight) {}
    std::string getHostName() const override { return "srv"; }
    std::string getTimeZone() const override { return "GMT-0500"; }
    bool isDst() const override { return daylight_; }

private:
    bool daylight_;
};

class PreviousBackupTimeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = *InstallationPaths::instance();
        InstallationPaths::instance()->tmpDataDir = "C:\\agent\\tmpdata";
    }
    void TearDown() override { *InstallationPaths::instance() = saved_; }

    // The catalog of a backup at the host's local time `point`, as the agent writes it; its daylight flag is then
    // spelled `spelling` (another writer's form of the same flag). `written` gets the agent's own spelling.
    std::string catalog(const std::string& point, bool daylight, const std::string& spelling, std::string& written)
    {
        XmlCommand metadata("hostObjectMetadata");
        BackupCatalog::Job job;
        job.consistencyTime = point;
        ConfigFileTable files;
        EXPECT_EQ(BackupCatalog::build(metadata, HostWest(daylight), job, files), 0);
        XmlCommand* backupHost = metadata.findChild("backupHost");
        if (!backupHost)
            return {};
        written = backupHost->getAttribute("isdst");
        backupHost->setAttribute("isdst", spelling);
        return "<catalog>" + metadata.toXml(true) + "</catalog>";
    }

    // The restore road: the log roll-forward's start from the image's metadata.
    int64_t restoreSideSeconds(const std::string& document)
    {
        VssRestoreService service(nullptr, &session_, createApplicationVssRequestor());
        service.setLogModel(2);
        service.setBackupMetadata(document);
        VssLogRestoreHandler handler(nullptr, &service, VssRestoreHandler::AppServiceList{});
        std::string point, zone;
        bool daylight = false;
        int64_t seconds = -1;
        EXPECT_TRUE(handler.getBackupHostTimeInfo(point, zone, daylight));
        EXPECT_TRUE(handler.computeConsistencyPointTime(point, zone, daylight, seconds));
        return seconds;
    }

    core_testing::TempPlatformRoot root_{"previous-backup-time"};
    InstallationPaths saved_;
    SessionContext session_;
};

TEST_F(PreviousBackupTimeTest, BothRoadsReadTheDaylightFlagInAnyCase)
{
    const struct {
        const char* point;
        bool daylight;
        const char* spelling;
        uint64_t seconds;
    } cases[] = {
        // 10:00 in summer is 14:00 UTC (daylight time, UTC-4).
        {"2024-07-01 10:00:00", true, "True", 1719842400},
        {"2024-07-01 10:00:00", true, "true", 1719842400},
        {"2024-07-01 10:00:00", true, "TRUE", 1719842400},
        // 10:00 in winter is 15:00 UTC (standard time, UTC-5).
        {"2024-01-15 10:00:00", false, "False", 1705330800},
        {"2024-01-15 10:00:00", false, "false", 1705330800},
        {"2024-01-15 10:00:00", false, "FALSE", 1705330800},
        // A flag that says neither leaves the standard offset.
        {"2024-07-01 10:00:00", true, "yes", 1719846000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.point) + " isdst=" + c.spelling);
        std::string written;
        const std::string text = catalog(c.point, c.daylight, c.spelling, written);
        EXPECT_EQ(written, c.daylight ? "True" : "False");

        std::string hostName;
        uint64_t backupSide = 0;
        ASSERT_TRUE(VssBackupHandler::getInfoFromCatalog(text, hostName, backupSide));
        EXPECT_EQ(hostName, "srv");
        EXPECT_EQ(backupSide, c.seconds);
        EXPECT_EQ(restoreSideSeconds(text), static_cast<int64_t>(c.seconds));
    }
}

} // namespace

/*
 * Checks which service the factory makes for a writer, which services claim it, how an application
 * is found for a backup item, how messages are gathered and what the base answers by default. Both
 * writer tests are tables run through one loop, so a new writer needs a row in each. The services
 * get the address of the fixture's requestor and no tracker. The message test also uses a global
 * list and a status sink, which it has to reset itself.
 */
#include "hostagents/zurozira/vss/restore/app_service.h"

#include "hostagents/zurozira/core/job_hooks.h"
#include "hostagents/zurozira/jobs/backup/records/backup_item.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"
#include "hostagents/zurozira/vss/applications/application_vss_requestor.h"
#include "hostagents/zurozira/vss/applications/tests/discovery_host.h"
#include "hostagents/zurozira/vss/restore/exch_app_service.h"
#include "hostagents/zurozira/vss/restore/generic_vss_app_service.h"
#include "hostagents/zurozira/vss/restore/hyperv_app_service.h"
#include "hostagents/zurozira/vss/restore/shp_app_service.h"
#include "hostagents/zurozira/vss/restore/system_state_app_service.h"
#include "hostagents/zurozira/vss/restore/windows_fs_app_service.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// True for a service of the given class or of one derived from it, false for null. As a template
// it gives the factory's table one plain function per class to store.
template <typename Service>
bool isA(const std::shared_ptr<AppService>& service)
{
    return std::dynamic_pointer_cast<Service>(service) != nullptr;
}

class AppServiceTest : public discovery_testing::DiscoveryHost {
protected:
    // The services are given this object's address. As a fixture member it outlives them, since
    // they are locals of the test bodies.
    ApplicationVssRequestor requestor_;
};

TEST_F(AppServiceTest, TheFactoryMakesTheServiceOfTheWriterByItsExactName)
{
    struct Case {
        const char* writer;
        std::function<bool(const std::shared_ptr<AppService>&)> expected;
        const char* label;
    } cases[] = {
        {"SqlServerWriter", isA<SQLAppService>, "SQL Server"},
        {"Microsoft Exchange Writer", isA<ExchAppService>, "Exchange"},
        {"Microsoft Exchange Replica Writer", isA<ExchAppService>, "Exchange"},
        {"Microsoft Hyper-V VSS Writer", isA<HyperVAppService>, "Hyper-V"},
        {"SharePoint Services Writer", isA<ShpAppService>, "SharePoint"},
        {"FileSystem", isA<WindowsFSAppService>, "file systems"},
        {"SystemState", isA<SystemStateAppService>, "system state"},
        // The SQL Server service serves instances too, but does not make them.
        {"SqlInstance", isA<GenericVssAppService>, "generic"},
        {"systemstate", isA<GenericVssAppService>, "generic"},
        {"sqlserverwriter", isA<GenericVssAppService>, "generic"},
        {"Dep Writer", isA<GenericVssAppService>, "generic"},
        {"", isA<GenericVssAppService>, "generic"},
    };
    for (const Case& c : cases) {
        std::shared_ptr<AppService> service = AppService::create(c.writer, &requestor_);
        ASSERT_TRUE(service) << c.writer;
        EXPECT_TRUE(c.expected(service)) << c.writer << " should get the " << c.label << " service";
        // The factory passes the requestor on as it is; owner and tracker stay null until someone
        // sets them.
        EXPECT_EQ(service->getRequestor(), &requestor_) << c.writer;
        EXPECT_EQ(service->getOwner(), nullptr) << c.writer;
        EXPECT_EQ(service->getChangeTracker(), nullptr) << c.writer;
    }
}

TEST_F(AppServiceTest, EachServiceAnswersForItsWriters)
{
    // The order counts: the names are gathered in this order and compared as a list, so
    // SystemState has to stand before Generic to match the row that expects both.
    std::vector<std::pair<const char*, std::shared_ptr<AppService>>> services = {
        {"SQL", std::shared_ptr<AppService>(createSQLAppService(&requestor_, nullptr))},
        {"Exchange", std::make_shared<ExchAppService>(&requestor_, nullptr)},
        {"Hyper-V", std::make_shared<HyperVAppService>(&requestor_, nullptr)},
        {"SharePoint", std::make_shared<ShpAppService>(&requestor_, nullptr)},
        {"FS", std::make_shared<WindowsFSAppService>(&requestor_, nullptr)},
        {"SystemState", std::make_shared<SystemStateAppService>(&requestor_, nullptr)},
        {"Generic", std::make_shared<GenericVssAppService>(&requestor_, nullptr)},
    };
    // The services that take each writer, in the order above. The generic one asks the requestor, which has
    // discovered the host's writers: their friendly types compare in any case, the six known names exactly.
    struct Case {
        const char* writer;
        std::vector<std::string> takenBy;
    } cases[] = {
        {"SqlServerWriter", {"SQL"}},
        {"SqlInstance", {"SQL"}},
        {"Microsoft Exchange Writer", {"Exchange"}},
        {"Microsoft Exchange Replica Writer", {"Exchange"}},
        {"Microsoft Hyper-V VSS Writer", {"Hyper-V"}},
        {"SharePoint Services Writer", {"SharePoint"}},
        {"FileSystem", {"FS"}},
        // Not one of the six names the generic service leaves alone, and the requestor has discovered the system
        // state: both take it, and the handlers ask the system state's service first.
        {"SystemState", {"SystemState", "Generic"}},
        {"Dep Writer", {"Generic"}},
        {"dep writer", {"Generic"}},
        {"NESTED WRITER", {"Generic"}},
        {"microsoft hyper-v vss writer", {"Generic"}},
        {"Oracle VSS Writer", {}},
        {"sqlserverwriter", {}},
        {"filesystem", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> takenBy;
        for (auto& [name, service] : services) {
            if (service->supportsWriter(c.writer))
                takenBy.push_back(name);
        }
        EXPECT_EQ(takenBy, c.takenBy) << c.writer;
    }
}

TEST_F(AppServiceTest, FindApplicationNeedsNameTypeAndPathToMatch)
{
    auto make = [](const std::string& name, const std::string& display, const std::string& type,
                   const std::string& friendly, const std::string& path) {
        return std::make_shared<VssApplication>(name, display, type, friendly, path, "");
    };
    // The first two differ only in path, so a search that ignored it would give the first for
    // HOST2 as well.
    AppService::ApplicationList applications = {
        make("db1", "Sales", "SqlServerWriter", "SQLServer", "HOST1"),
        make("db1", "Sales", "SqlServerWriter", "SQLServer", "HOST2"),
        make("VM", "Online\\VM", "Microsoft Hyper-V VSS Writer", "Microsoft Hyper-V VSS Writer", "{vm}"),
    };
    // The name may be the application's name or its display name, the type its type or its
    // friendly type, and case counts in all three fields. Sales with SQLServer on HOST2 meets the
    // second entry by display name, friendly type and path and gives 1, while db1 with sqlserver
    // gives none, since that spelling is neither SqlServerWriter nor SQLServer.
    struct Case {
        const char* name;
        const char* type;
        const char* path;
        int expected; // index, -1 for none
    } cases[] = {
        {"db1", "SqlServerWriter", "HOST1", 0},
        {"Sales", "SQLServer", "HOST2", 1},
        {"Sales", "SqlServerWriter", "HOST1", 0},
        {"db1", "SqlServerWriter", "HOST3", -1},
        {"DB1", "SqlServerWriter", "HOST1", -1},
        {"db1", "sqlserver", "HOST1", -1},
        {"db1", "Exchange", "HOST1", -1},
        {"Online\\VM", "Microsoft Hyper-V VSS Writer", "{vm}", 2},
        {"VM", "Microsoft Hyper-V VSS Writer", "{VM}", -1},
    };
    GenericVssAppService service(&requestor_, nullptr);
    for (const Case& c : cases) {
        BackupItem item;
        item.setName(c.name);
        item.setType(c.type);
        item.setPath(c.path);
        // The shared pointers are compared by address below, so a hit has to be the very object of
        // the list and not an equal copy.
        std::shared_ptr<Application> found = service.findApplication(applications, item);
        if (c.expected < 0)
            EXPECT_EQ(found, nullptr) << c.name << " " << c.type << " " << c.path;
        else
            EXPECT_EQ(found, applications[c.expected]) << c.name << " " << c.type << " " << c.path;
    }
    EXPECT_EQ(service.findApplication({}, BackupItem()), nullptr);
}

// At namespace scope because keepStatusLine is a plain function with no state of its own to write
// to.
std::vector<std::string> statusLines;

void keepStatusLine(int, const std::string& line) { statusLines.push_back(line); }

TEST_F(AppServiceTest, ErrorAndWarningTextsAreGatheredOnce)
{
    // The list outlives the test, so lines from an earlier run in the same process have to go
    // first.
    statusLines.clear();
    job_hooks::setStatusSink(keepStatusLine);
    ExchAppService service(&requestor_, nullptr);
    service.setErrorMsg("Database DB1 is offline.");
    // The leading space is part of the text: the texts are joined as they come, with nothing put
    // between them.
    service.setErrorMsg(" Log folder missing.");
    service.setErrorMsg("Database DB1 is offline.");
    // Never set on its own, yet skipped: a text counts as repeated when the gathered text already
    // contains it, here within the sentence about the offline database.
    service.setErrorMsg("DB1");
    service.setWarningMsg("Slow disk.");
    service.setWarningMsg("Slow disk.");
    // Taken away before the checks, so that later tests do not write into this list.
    job_hooks::setStatusSink(nullptr);

    EXPECT_EQ(service.getErrorMsg(), "Database DB1 is offline. Log folder missing.");
    EXPECT_EQ(service.getWarningMsg(), "Slow disk.");
    // Only the repeats leave a line. The doubled full stop is the message's own followed by the
    // line's.
    EXPECT_EQ(statusLines, (std::vector<std::string>{
                               "setErrorMsg: Skipping repeated error message Database DB1 is offline..",
                               "setErrorMsg: Skipping repeated error message DB1.",
                               "setWarningMsg: Skipping repeated warning message Slow disk..",
                           }));
}

TEST_F(AppServiceTest, TheBaseOperationsAreNeutral)
{
    WindowsFSAppService service(&requestor_, nullptr);
    AppService::ApplicationList applications = {
        std::make_shared<VssApplication>("C:\\", "", "FileSystem", "FileSystem", "C:\\", "")};
    EXPECT_EQ(service.prepareApplicationsForBackup(applications, "", "job"), 0);
    EXPECT_EQ(service.cleanupApplications(applications), 0);
    EXPECT_TRUE(service.getFileListForApplications(applications, "", true).empty());
    EXPECT_TRUE(service.getExcludeFileList(applications, "C:\\").empty());
    EXPECT_TRUE(service.isRestoreSupported(applications));
    EXPECT_FALSE(service.isLogBackupSupported(applications[0], "", ""));
    EXPECT_EQ(service.getApplicationDetails(applications[0], "", ""), nullptr);
    // Passed by address; the diagnosis has to leave it at 0 for the base to count as neutral.
    int errorCode = 0;
    BackupItem item;
    item.setName("C:\\");
    item.setType("FileSystem");
    service.diagnoseOfflineApplications(&errorCode, {item});
    EXPECT_EQ(errorCode, 0);
    // Without a tracker nothing is tracked, and nothing is asked of the file system.
    EXPECT_EQ(service.checkClusterProtocol(applications), 0);
}

} // namespace

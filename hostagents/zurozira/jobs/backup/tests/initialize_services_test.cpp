/*
 * Drives InitializeServices with recording services whose answers the tests choose, and checks
 * which backup items, services and applications remain on the job's controller. A job is built
 * with three items, the services are told which names they protect, and the state is executed
 * once. An item that no service protects counts as offline: it is dropped from the list and either
 * ends the job with 5011 or becomes a warning on the following state's reply. Rules to configure a
 * service must be set between building the job and executing the state, because checking and
 * adding both happen inside execute().
 */
#include "hostagents/zurozira/jobs/backup/initialize_services.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/jobs/backup/discover_backup_targets.h"
#include "hostagents/zurozira/jobs/backup/testing/state_test_job.h"
#include "hostagents/zurozira/model/application.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using backup_testing::StateTestJob;
using services_testing::RecordingBackupService;

namespace {

// A service that takes the items it is told to protect as applications of its own.
class ProtectingService : public RecordingBackupService {
public:
    using RecordingBackupService::RecordingBackupService;

    int checkApplication(BackupItem& item) override
    {
        // The type is recorded before any retyping below, so an entry shows what this service was
        // handed and not what it made of it.
        if (seen) {
            std::lock_guard<std::mutex> held(*seenLock);
            seen->push_back(tag + " " + item.getName() + " " + item.getType());
        }
        // An empty retype leaves the item's type alone and skips the delay.
        if (!retype.empty()) {
            // Slow enough that a service called alongside would see the item half way.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            item.setType(retype);
        }
        return protects.count(item.getName()) ? 1 : 0;
    }
    int addAppForSnapshot_Impl(BackupItem& item, VirtualDisks& disks) override
    {
        // The base class supplies the answer set with setCode. The applications are added whatever
        // that answer is, so a test can pair an error code with applications that exist.
        const int code = RecordingBackupService::addAppForSnapshot_Impl(item, disks);
        for (int i = 0; i < copies; ++i)
            backup_testing::addApplication(*this, item.getName(), item.getType());
        return code;
    }

    // Names for which checkApplication answers 1. For any other name it answers 0, and the item is
    // offline unless another service takes it.
    std::set<std::string> protects;
    // How many applications an item becomes.
    int copies = 1;
    // The type this service gives every item it checks, as the VSS service does for an Exchange replica.
    std::string retype;
    // Where the service records each item it checks, as "<tag> <name> <type>".
    std::vector<std::string>* seen = nullptr;
    // Must be set whenever seen is, since checkApplication locks it without testing for null. Both
    // are borrowed from the test and have to outlive the calls.
    std::mutex* seenLock = nullptr;
    std::string tag;
};

// Has the signature StateTestJob expects of a factory, so the job builds ProtectingService objects
// in place of its usual ones. The object is handed over as a raw pointer and nothing here deletes
// it.
RecordingBackupService* makeProtecting(ServiceProvider* provider, SessionContext* session)
{
    return new ProtectingService(provider, session);
}

// The type is fixed to SqlServerWriter because the expected error and warning texts contain it.
BackupItem item(const std::string& name, const std::string& options = "")
{
    BackupItem made;
    made.setName(name);
    made.setType("SqlServerWriter");
    made.setOptions(options);
    return made;
}

std::vector<std::string> names(const BackupController::BackupItems& items)
{
    std::vector<std::string> out;
    for (const BackupItem& each : items)
        out.push_back(each.getName());
    return out;
}

class InitializeServicesTest : public ::testing::Test {
protected:
    // Replaces any earlier job, so references obtained from service() before this call must not be
    // used after it. Items are always A, B, C in that order, and the expected lists rely on it.
    void makeJob(int services)
    {
        job_ = std::make_unique<StateTestJob>(services, makeProtecting);
        for (const char* name : {"A", "B", "C"})
            job_->controller().getBackupItems().push_back(item(name));
    }
    // The downcast holds because makeJob passes makeProtecting as the factory, which creates
    // nothing but ProtectingService.
    ProtectingService& service(size_t index) { return static_cast<ProtectingService&>(job_->service(index)); }

    std::unique_ptr<StateTestJob> job_;
};

TEST_F(InitializeServicesTest, OfflineItemsAreSkippedOnlyWhenAllowedAndSomethingIsLeft)
{
    // The option value is compared with regard to case: "#yes" permits skipping, while "#Yes" in
    // the third row does not, so B alone being offline gives 5011. With permission the job still
    // fails when nothing is left. The last two rows have no offline item and separate the wait
    // codes: 5000 lets the phase finish, 5001 fails it with a message that lists no application.
    struct Case {
        const char* name;
        const char* policyOptions;
        std::set<std::string> protects;
        int waitCode; // what adding "A" answers
        int code;     // 0: phase done
        std::vector<std::string> itemsLeft;
        const char* errorMessage; // of the failed "backup-start"
    } cases[] = {
        {"skip, one of three offline", "skipofflineappsincongrp#yes", {"A", "C"}, 0, 0, {"A", "C"}, ""},
        {"skip, all offline",
         "skipofflineappsincongrp#yes",
         {},
         0,
         5011,
         {},
         "Found offline applications: SqlServerWriter application A SqlServerWriter application B "
         "SqlServerWriter application C"},
        {"no skip, one offline",
         "skipofflineappsincongrp#Yes",
         {"A", "C"},
         0,
         5011,
         {"A", "C"},
         "Found offline applications: SqlServerWriter application B"},
        {"none offline, wait answers 5000", "", {"A", "B", "C"}, 5000, 0, {"A", "B", "C"}, ""},
        {"none offline, wait answers 5001",
         "",
         {"A", "B", "C"},
         5001,
         5001,
         {"A", "B", "C"},
         "Found offline applications:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new job per row, because executing the state removes offline items from the
        // controller's list.
        makeJob(1);
        job_->controller().policyOptions_ = c.policyOptions;
        service(0).protects = c.protects;
        if (c.waitCode != 0)
            service(0).setCode("addAppForSnapshot A", c.waitCode);

        InitializeServices state(job_->controller());
        ExecutionResult result = state.execute();
        EXPECT_EQ(c.code, result.getErrorCode());
        EXPECT_EQ(c.code != 0, result.isFailed());
        // Offline items leave the list even when the phase fails: the "#Yes" row ends with A and C
        // although the job stops.
        EXPECT_EQ(c.itemsLeft, names(job_->controller().getBackupItems()));
        EXPECT_EQ(c.policyOptions, service(0).getPolicyOptions());
        if (c.code != 0) {
            XmlCommand reply;
            reply.parse(job_->link().nextReply());
            EXPECT_EQ("backup-start", reply.name);
            EXPECT_EQ("failed", reply.getAttribute("value"));
            EXPECT_EQ(std::to_string(c.code), reply.getAttribute("errorcode"));
            EXPECT_EQ(c.errorMessage, reply.getAttribute("errormessage"));
            // A failed phase reports its offline items in the error message and sends no event
            // about them.
            EXPECT_EQ(nullptr, reply.findChild("events"));
            continue;
        }
        // Whatever was skipped reaches the appliance with the next reply.
        DiscoverBackupTargets next(job_->controller());
        next.execute();
        XmlCommand reply;
        reply.parse(job_->link().nextReply());
        EXPECT_EQ("OK", reply.getAttribute("value"));
        // makeJob puts three items on the list, so fewer than three expected means some were
        // skipped. Among the rows that succeed that is just the first one, with B missing.
        const bool skipped = c.itemsLeft.size() < 3;
        const std::string warning =
            skipped ? "Skipped backing up offline applications: SqlServerWriter application B" : "";
        EXPECT_EQ(warning, reply.getAttribute("warningmessage"));
        XmlCommand* events = reply.findChild("events");
        ASSERT_EQ(skipped, events != nullptr);
        if (events) {
            XmlCommand* event = events->findChild("event");
            ASSERT_NE(nullptr, event);
            EXPECT_EQ("3", event->getAttribute("type"));
            EXPECT_EQ("43960", event->getAttribute("id"));
            // No second event follows: skipping adds a single one to the reply.
            EXPECT_EQ(nullptr, events->findNextChild());
        }
    }
}

// Service 0 protects nothing but changes the type of the items, and service 1 must already see the
// changed type. If both ran together, the 20 ms delay in service 0 would let service 1 record
// "SqlServerWriter", and the order of the entries would no longer be fixed.
TEST_F(InitializeServicesTest, ServicesAddTheirApplicationsOneAfterAnotherOnTheItemsTheOneBeforeLeft)
{
    makeJob(2);
    std::vector<std::string> seen;
    std::mutex seenLock;
    for (size_t i = 0; i < 2; ++i) {
        service(i).seen = &seen;
        service(i).seenLock = &seenLock;
        service(i).tag = std::to_string(i);
    }
    service(0).retype = "Microsoft Exchange Writer";
    service(1).protects = {"A", "B", "C"};

    InitializeServices state(job_->controller());
    EXPECT_TRUE(state.execute().isSuccess());
    const std::vector<std::string> expected = {
        "0 A SqlServerWriter",           "0 B SqlServerWriter",           "0 C SqlServerWriter",
        "1 A Microsoft Exchange Writer", "1 B Microsoft Exchange Writer", "1 C Microsoft Exchange Writer",
    };
    EXPECT_EQ(seen, expected);
}

TEST_F(InitializeServicesTest, ServicesWithoutApplicationsGoAndTheOthersGetTheirItemsAndTheJobsParameters)
{
    makeJob(2);
    service(0).protects = {"A", "B", "C"};
    service(0).copies = 2;
    // A second item named "A": the applications of that name take the first.
    job_->controller().getBackupItems().push_back(item("A", "second"));
    // The two items named "A" now differ in their options alone, which is how the check further
    // down tells which one an application was tied to.
    job_->controller().getBackupItems()[0].setOptions("first");
    job_->controller().backupType_ = "full";
    job_->controller().noUnmap_ = true;
    job_->controller().mapped_ = true;
    RecordingBackupService* kept = &service(0);
    // The job itself never asks for this flag, so it must be false after execute(): the state
    // overwrites what a service held before with the job's own parameters.
    kept->setNoUnmount(true);

    InitializeServices state(job_->controller());
    ExecutionResult result = state.execute();
    EXPECT_TRUE(result.isSuccess());
    ASSERT_EQ(1u, job_->controller().getServices().size());
    EXPECT_EQ(kept, job_->controller().getServices()[0].get());

    // Two applications per item, the second "A" item included, in the service's order.
    const BackupController::Applications& applications = job_->controller().getApplications();
    // Four items, A, B, C and the second A, times two copies make eight. Service 1 protects
    // nothing, adds none and is removed from the job.
    ASSERT_EQ(8u, applications.size());
    for (const std::shared_ptr<Application>& application : applications) {
        EXPECT_EQ(application->getName(), application->getBackupItem().getName());
        if (application->getName() == "A") {
            EXPECT_EQ("first", application->getBackupItem().getOptions());
        }
    }
    EXPECT_EQ(0, kept->isIncrementalBackup());
    EXPECT_TRUE(kept->isNoUnmap());
    EXPECT_TRUE(kept->isMapped());
    EXPECT_FALSE(kept->isNoUnmount());
}

} // namespace

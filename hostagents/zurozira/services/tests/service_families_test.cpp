/*
 * Checks that each entry operation of six service families queues a request which later runs the
 * matching operation with the same values. The recording services turn what an operation was given
 * into one line of a shared record, and a table pairs every entry call with the line it must
 * produce. Started services have to add that one line for each call and stopped ones have to
 * refuse the call and record nothing. Further tests cover the choice of the discovery form, the
 * lifetime of the caller's texts and the plain settings.
 */
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/disk/testing/lun_lists.h"
#include "hostagents/zurozira/services/testing/recording_services.h"
#include "hostagents/zurozira/services/testing/test_connector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using disk_testing::lunWithId;
using disk_testing::sanPortNamed;
using services_testing::CallRecord;
using services_testing::finishedResult;

// Empty on purpose: it only supplies a real object with an address and an owner. Nothing may be
// read through it as a machine.
class VirtualMachineStandIn {};

// Every family's service, each over the one record.
struct Families {
    explicit Families(CallRecord& record)
        : discovery(record), preflight(record), storage(record), hypervisor(record), truncate(record), gather(record)
    {}
    // The pointers lead to the members of this object, so they are valid only as long as it lives.
    // The list lets a test start or stop every family in one loop.
    std::vector<BaseService*> all() { return {&discovery, &preflight, &storage, &hypervisor, &truncate, &gather}; }

    services_testing::RecordingDiscoveryService discovery;
    services_testing::RecordingPreflightCheckService preflight;
    services_testing::RecordingStorageMgmtService storage;
    services_testing::RecordingHypervisorMountService hypervisor;
    services_testing::RecordingTruncateAppLogsService truncate;
    services_testing::RecordingGatherAppLogsService gather;
};

// Only the staging LUN is set, as the recorded lines show a disk by this id alone, such as
// [S1,S2].
StagingDiskDetails stagingLun(const std::string& id)
{
    StagingDiskDetails details;
    details.setStagingLun(id);
    return details;
}

using Entry = std::function<int(Families&, const ACE_Future<ExecutionContext>&)>;

// The entry returns the answer of the queue, not of the operation. The recorded line is compared
// whole, so a changed order of arguments or a changed flag is noticed.
struct EntryCase {
    const char* name;
    Entry entry;
    std::string recorded; // what the service operation was given
};

// The machine record belongs to the Hyper-V code; the requests only carry the shared reference.
const auto machineOwner = std::make_shared<VirtualMachineStandIn>();
// Uses the aliasing constructor of shared_ptr: the pointer shares the count of machineOwner but
// holds the cast address. The object is therefore destroyed as the type it was made as, and the
// cast pointer may be compared with null but not dereferenced. machineOwner has to be defined
// first, since this line reads it.
const HypervisorMountService::VirtualMachinePtr machine(machineOwner,
                                                        reinterpret_cast<VirtualMachine*>(machineOwner.get()));
// The request carries only the address, and the operation writes to it after the entry call has
// returned, so the flag must outlive the request.
bool vmDeleted = false;

// Builds a new table on each call. The lists are locals of this function, so the lambdas that need
// them capture by value and stay usable after the return. One test picks a row by its index, so a
// new row near the top would shift it.
std::vector<EntryCase> entryCases()
{
    const StorageMgmtService::LunList luns = {lunWithId("L1"), lunWithId("L2")};
    const StorageMgmtService::SanPortList ports = {sanPortNamed("P1")};
    const HypervisorMountService::LunList rdm = {stagingLun("S1"), stagingLun("S2")};
    return {
        {"general discovery",
         [](Families& f, const ACE_Future<ExecutionContext>& s) { return f.discovery.doDiscovery(s, 1, "k#v"); },
         "general 1 options=\"k#v\""},
        {"instance discovery",
         [](Families& f, const ACE_Future<ExecutionContext>& s) {
             // The null options are recorded as (null) and the filled ones above in quotes, which
             // keeps a null apart from an empty text.
             return f.discovery.doDiscovery(s, 0, "SQL1", "SqlServerWriter", "third", nullptr);
         },
         "instance 0 name=SQL1 type=SqlServerWriter text=third options=(null)"},
        {"pre-flight check",
         [](Families& f, const ACE_Future<ExecutionContext>& s) { return f.preflight.preflightCheck(s, 3, "o#1"); },
         "preCheck_Impl 3 options=\"o#1\""},
        {"replaceLun",
         [](Families& f, const ACE_Future<ExecutionContext>& s) { return f.storage.replaceLun(s, "src", "dst"); },
         "replaceLun_Impl src dst"},
        {"scanLuns",
         [=](Families& f, const ACE_Future<ExecutionContext>& s) { return f.storage.scanLuns(s, luns, ports); },
         "scanLuns_Impl [L1,L2] [P1]"},
        {"prepareVolumes",
         [=](Families& f, const ACE_Future<ExecutionContext>& s) {
             return f.storage.prepareVolumes(s, luns, true, false, "dg");
         },
         "prepareVolumes_Impl [L1,L2] true false dg"},
        {"removeMappedLuns",
         [=](Families& f, const ACE_Future<ExecutionContext>& s) {
             return f.storage.removeMappedLuns(s, luns, ports, true);
         },
         "removeMappedLuns_Impl [L1,L2] [P1] true"},
        {"removeUnmappedLuns",
         [=](Families& f, const ACE_Future<ExecutionContext>& s) {
             return f.storage.removeUnmappedLuns(s, luns, ports, false);
         },
         "removeUnmappedLuns_Impl [L1,L2] [P1] false"},
        {"cleanupStaleDevices",
         [=](Families& f, const ACE_Future<ExecutionContext>& s) {
             // The list is a temporary that is gone when this call returns. V1 in the recorded
             // line shows that the request took its own copy.
             return f.storage.cleanupStaleDevices(s, {lunWithId("V1")}, ports);
         },
         "cleanupStaleDevices_Impl [V1] [P1]"},
        {"convert2Vm",
         [](Families& f, const ACE_Future<ExecutionContext>& s) {
             // Seven different texts, so that any two of them swapped on the way would change the
             // recorded line.
             return f.storage.convert2Vm(s, "map", "azure", "physical", "10.0.0.1", "url", "opaque", "vm");
         },
         "convert2Vm_Impl map azure physical 10.0.0.1 url opaque vm"},
        {"convert2VmCleanup",
         [](Families& f, const ACE_Future<ExecutionContext>& s) {
             return f.storage.convert2VmCleanup(s, "azure", "physical", "vm");
         },
         "convert2VmCleanup_Impl azure physical vm"},
        {"hypervisorMountVolumes",
         [](Families& f, const ACE_Future<ExecutionContext>& s) {
             // The two disks are null and still counted as disks=2, so the request carries the
             // list as it is and does not drop empty entries.
             return f.hypervisor.hypervisorMountVolumes(s, "clone", "C:\\vm.xml", machine,
                                                        {DiskMapDetails("obj", "0", "lun9")}, {{"lun9", "local9"}},
                                                        {nullptr, nullptr}, true, false, &vmDeleted);
         },
         "mountVolumes clone C:\\vm.xml vm obj->lun9; lun9=local9; disks=2 true false"},
        {"hypervisorAddRdmLuns",
         [=](Families& f, const ACE_Future<ExecutionContext>& s) {
             return f.hypervisor.hypervisorAddRdmLuns(s, machine, rdm);
         },
         "addRdmLuns vm [S1,S2]"},
        {"hypervisorRemoveRdmLuns",
         [=](Families& f, const ACE_Future<ExecutionContext>& s) {
             return f.hypervisor.hypervisorRemoveRdmLuns(s, machine, rdm);
         },
         "removeRdmLuns vm [S1,S2]"},
        {"hypervisorRemoveVm",
         [](Families& f, const ACE_Future<ExecutionContext>& s) { return f.hypervisor.hypervisorRemoveVm(s, machine); },
         "removeVM vm"},
        {"hypervisorGetVmDisks",
         [](Families& f, const ACE_Future<ExecutionContext>& s) {
             // A null machine is not refused at the entry. It reaches the operation, which records
             // "no vm" where the other requests record "vm".
             return f.hypervisor.hypervisorGetVmDisks(s, nullptr);
         },
         "getVmDisks no vm"},
        {"truncateAppLogs",
         [](Families& f, const ACE_Future<ExecutionContext>& s) { return f.truncate.truncateAppLogs(s); },
         "truncateAppLogs_Impl"},
        {"gatherAppLogs", [](Families& f, const ACE_Future<ExecutionContext>& s) { return f.gather.gatherAppLogs(s); },
         "gatherAppLogs_Impl"},
    };
}

class ServiceFamiliesTest : public ::testing::Test {
protected:
    // Runs for services in any state, also for those that a test has stopped itself or never
    // started, and each has to report a proper stop.
    void TearDown() override
    {
        for (BaseService* service : families_.all())
            EXPECT_TRUE(services_testing::stopService(*service));
    }
    void startAll()
    {
        // A failed ASSERT leaves only this helper, and the calling test would go on with some
        // services not started.
        for (BaseService* service : families_.all())
            ASSERT_TRUE(services_testing::startService(*service));
    }
    // Runs one call through its entry operation and waits for its result.
    ExecutionResult run(const Entry& entry)
    {
        // Needs started services, since otherwise nothing would fill the future. The check is an
        // EXPECT because the function returns a value.
        ACE_Future<ExecutionContext> started;
        EXPECT_EQ(entry(families_, started), 0);
        return finishedResult(started);
    }

    core_testing::LogCapture log_;
    // Declared before the services, which are built over a reference to it, and so destroyed after
    // them.
    CallRecord record_;
    Families families_{record_};
};

TEST_F(ServiceFamiliesTest, EachEntryOperationRunsItsOperationWithTheValuesItWasGiven)
{
    startAll();
    for (const EntryCase& c : entryCases()) {
        const size_t before = record_.lines().size();
        ExecutionResult result = run(c.entry);
        EXPECT_TRUE(result.isSuccess()) << c.name;
        // Exactly one new line, so an operation that ran twice would be noticed too. It is an
        // ASSERT because back() on an empty list is undefined.
        ASSERT_EQ(record_.lines().size(), before + 1) << c.name;
        EXPECT_EQ(record_.lines().back(), c.recorded) << c.name;
    }
    // The job's own flag travelled by address and the service set it.
    EXPECT_TRUE(vmDeleted);

    // A failing operation's code becomes the result's.
    families_.storage.answer = 5062;
    // Index 4 is the scanLuns row, which goes to the storage service whose answer was just
    // changed. The temporary table lives until the whole statement ends, and run() waits for the
    // result within it.
    ExecutionResult failed = run(entryCases()[4].entry);
    EXPECT_TRUE(failed.isFailed());
    EXPECT_EQ(failed.getErrorCode(), 5062);
}

TEST_F(ServiceFamiliesTest, ARefusedRequestAnswers5042AndLeavesTheCallerNothingToWaitFor)
{
    // A stopped service refuses every request.
    for (BaseService* service : families_.all())
        service->stop();
    for (const EntryCase& c : entryCases()) {
        ACE_Future<ExecutionContext> started;
        // The refusal comes from the stop, not from the missing start: a service that was neither
        // started nor stopped does take requests, as the test of the copied texts shows.
        EXPECT_EQ(c.entry(families_, started), 5042) << c.name;
        EXPECT_FALSE(started.ready()) << c.name;
    }
    EXPECT_TRUE(record_.lines().empty());
}

TEST_F(ServiceFamiliesTest, TheDiscoveryFormIsChosenFromTheRequestsOwnTexts)
{
    // A name or a type is enough for the instance form, which then gets all the texts. Without
    // both, the general form runs and the third text is dropped: "third" does not appear in its
    // line, while the options are still passed on.
    const struct {
        const char* name;
        const char* type;
        const char* third;
        const char* options;
        const char* recorded;
    } cases[] = {
        {"SQL1", "", "", nullptr, "instance 2 name=SQL1 type= text= options=(null)"},
        // A type alone runs the instance form with an empty name.
        {"", "Oracle", "", "a#b", "instance 2 name= type=Oracle text= options=\"a#b\""},
        // The third text alone names no instance; null options stay null.
        {"", "", "third", nullptr, "general 2 options=(null)"},
        {"", "", "", "", "general 2 options=\"\""},
    };
    startAll();
    for (const auto& c : cases) {
        // Capturing by reference is fine here, because run() returns only after the request has
        // finished and c is still the current row.
        ExecutionResult result = run([&](Families& f, const ACE_Future<ExecutionContext>& s) {
            return f.discovery.doDiscovery(s, 2, c.name, c.type, c.third, c.options);
        });
        EXPECT_TRUE(result.isSuccess());
        EXPECT_EQ(record_.lines().back(), c.recorded);
    }
    EXPECT_EQ(families_.discovery.getServiceType(), "DISCOVERY");
}

TEST_F(ServiceFamiliesTest, RequestsKeepTheirOwnCopiesOfTheCallersTexts)
{
    // Queued before the service thread runs, so the caller's texts are gone when the operations run.
    auto options = std::make_unique<char[]>(16);
    std::strcpy(options.get(), "user#sa");
    ACE_Future<ExecutionContext> preflight, discovery;
    ASSERT_EQ(families_.preflight.preflightCheck(preflight, 1, options.get()), 0);
    ASSERT_EQ(families_.discovery.doDiscovery(discovery, 0, options.get()), 0);
    // Frees the buffer while both requests are still waiting. A request that had kept the pointer
    // would now read freed memory instead of "user#sa".
    options.reset();
    startAll();
    EXPECT_TRUE(finishedResult(preflight).isSuccess());
    EXPECT_TRUE(finishedResult(discovery).isSuccess());
    // Two service threads: either may run first.
    std::vector<std::string> lines = record_.lines();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines,
              (std::vector<std::string>{"general 0 options=\"user#sa\"", "preCheck_Impl 1 options=\"user#sa\""}));
}

TEST_F(ServiceFamiliesTest, TheFamiliesNameTheirTypesAndKeepTheirTexts)
{
    EXPECT_EQ(families_.preflight.getServiceType(), "PREFLIGHT");
    EXPECT_EQ(families_.storage.getServiceType(), "STORAGEMGMT");
    EXPECT_EQ(families_.hypervisor.getServiceType(), "HYPERVISORMOUNT");
    EXPECT_EQ(families_.truncate.getServiceType(), "TRUNCATE_APPLOGS");
    EXPECT_EQ(families_.gather.getServiceType(), "GATHER_APPLOGS");

    families_.truncate.setOptions("username#sa|password#x");
    // The options come back word for word, with the password readable, so a caller that logs them
    // has to mask them itself.
    EXPECT_EQ(families_.truncate.getOptions(), "username#sa|password#x");
    EXPECT_EQ(families_.truncate.isLogTruncated(), 0);
    families_.discovery.setDiscoveryText("found");
    EXPECT_EQ(families_.discovery.getDiscoveryText(), "found");
    families_.gather.setLogFiles({"a.log", "b.log"});
    // The second list replaces the first and is not added to it, so only c.log is left.
    families_.gather.setLogFiles({"c.log"});
    EXPECT_EQ(families_.gather.getLogFiles(), std::vector<std::string>{"c.log"});
}

} // namespace

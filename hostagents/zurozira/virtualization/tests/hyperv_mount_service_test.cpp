/*
 * Drives HypervMountService without real disks. The queue tests check that queued calls run one at
 * a time and that a stopped service refuses new ones. The XML test compares the text built for a
 * volume set. The mapped volume tests call prepareMappedVolumes and then the mount or unmount step
 * on the test's own thread: a recording disk manager supplies the volume texts, recording sets
 * mostly stand in for the volumes, and a shared call log shows the order. Preparing has to come
 * first, since it makes the sets that the later steps walk over.
 */
#include "hostagents/zurozira/virtualization/hyperv_mount_service.h"

#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"
#include "hostagents/zurozira/model/testing/fake_restore_volume_set.h"
#include "hostagents/zurozira/services/testing/test_connector.h"
#include "hostagents/zurozira/session/async_event.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

namespace {

using services_testing::finishedResult;

// The service of the tests: getVmDisks is the base's, run between two marks, so that the order of the calls and
// any overlap show.
class MarkedMountService : public HypervMountService {
public:
    MarkedMountService() : HypervMountService(nullptr, nullptr) {}

    int getVmDisks(ExecutionResult& result, const VirtualMachinePtr& virtualMachine) override
    {
        // The number of calls inside, this one included. It stays 1 as long as calls do not
        // overlap; a call that came in during another's sleep would mark "begin 2". The sleep
        // widens the window in which such an overlap would show.
        const int inside = ++running;
        marks.add("begin " + std::to_string(inside));
        // The hook runs on the thread that executes the call, while the call counts as running, so
        // a test can look at its futures in the middle of a call. It is tested first because
        // calling an empty std::function throws.
        if (during)
            during();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        marks.add("end " + std::to_string(running.load()));
        // Counted down only after the end mark, so that the mark still includes this call.
        --running;
        return HypervMountService::getVmDisks(result, virtualMachine);
    }

    // Atomic because overlapping calls, the very case to be detected, would change it from several
    // threads.
    std::atomic<int> running{0};
    std::function<void()> during;
    CallLog marks;
};

class HypervMountServiceQueueTest : public ::testing::Test {
protected:
    // Also runs where the test has stopped the service itself without ever starting it; the stop
    // is expected to succeed there as well.
    void TearDown() override { EXPECT_TRUE(services_testing::stopService(service_)); }

    // Declared before the service and so destroyed after it: the capture is still there for
    // whatever the service logs while it goes away.
    core_testing::LogCapture log_;
    MarkedMountService service_;
};

TEST_F(HypervMountServiceQueueTest, TwoQueuedCallsRunOneAfterTheOtherInQueueOrder)
{
    // Two disks of the request that the base getVmDisks must leave alone.
    service_.takeMountRequest("unmount", "", nullptr, {}, {}, {nullptr, nullptr}, false, false);
    // Both calls are queued before the service starts, so the order in which they run comes from
    // the queue alone and not from the timing of the test.
    ACE_Future<ExecutionContext> first, second;
    ASSERT_EQ(service_.hypervisorGetVmDisks(first, nullptr), 0);
    ASSERT_EQ(service_.hypervisorGetVmDisks(second, nullptr), 0);
    // Both flags start with the value that fails the test, so a hook that never ran cannot pass
    // for a good order.
    bool secondStartedEarly = true;
    bool firstDoneBeforeSecond = false;
    int call = 0;
    service_.during = [&] {
        // In the first call the second's outer future must still be unset, as it is set only once
        // that call is started. In the second call the first's context is there, and the future of
        // its event shows whether the first has its result already.
        if (++call == 1) {
            secondStartedEarly = second.ready();
        } else {
            ExecutionContext context;
            first.get(context);
            firstDoneBeforeSecond = context.getEvent()->getFuture().ready();
        }
    };
    ASSERT_TRUE(services_testing::startService(service_));
    const ExecutionResult firstResult = finishedResult(first);
    const ExecutionResult secondResult = finishedResult(second);
    // No machine named: none is found, and the request's disks stay as they were.
    EXPECT_EQ(firstResult.getErrorCode(), 5276);
    EXPECT_EQ(secondResult.getErrorCode(), 5276);
    // The second "begin 1" is what rules out an overlap: had the first call still been inside, the
    // mark would read "begin 2" and the end marks would differ too.
    EXPECT_EQ(service_.marks.calls, (std::vector<std::string>{"begin 1", "end 1", "begin 1", "end 1"}));
    EXPECT_FALSE(secondStartedEarly);
    EXPECT_TRUE(firstDoneBeforeSecond);
    EXPECT_EQ(service_.getVmDiskList().size(), 2u);
    const std::string text = log_.text();
    const std::string queued = "getVmDisks: Queuing async request ";
    // The first and the last match differ only if the text occurs at least twice, once for each
    // queued call. If it were missing, both searches would give npos and the check would fail.
    EXPECT_NE(text.find(queued), text.rfind(queued));
}

TEST_F(HypervMountServiceQueueTest, ARefusedCallAnswers5042AndItsFutureIsNeverSet)
{
    service_.stop();
    const HypervisorMountService::LunList luns(1);
    // Wraps the entry points in one signature, so that the same loop can check each of them
    // against the stopped service.
    const std::vector<std::function<int(const ACE_Future<ExecutionContext>&)>> entries = {
        [&](const ACE_Future<ExecutionContext>& s) {
            return service_.hypervisorMountVolumes(s, "mount", "", nullptr, {}, {}, {}, false, false, nullptr);
        },
        [&](const ACE_Future<ExecutionContext>& s) { return service_.hypervisorAddRdmLuns(s, nullptr, luns); },
        [&](const ACE_Future<ExecutionContext>& s) { return service_.hypervisorRemoveRdmLuns(s, nullptr, luns); },
        [&](const ACE_Future<ExecutionContext>& s) { return service_.hypervisorRemoveVm(s, nullptr); },
        [&](const ACE_Future<ExecutionContext>& s) { return service_.hypervisorGetVmDisks(s, nullptr); },
    };
    for (const auto& entry : entries) {
        ACE_Future<ExecutionContext> started;
        // The refusal comes as the return value alone. ACE_Future::get blocks until a value is
        // set, so a caller must look at this code before it waits on the future.
        EXPECT_EQ(entry(started), 5042);
        EXPECT_FALSE(started.ready());
    }
    // The marks are made in getVmDisks, so an empty list shows that the refused request was not
    // run either.
    EXPECT_TRUE(service_.marks.calls.empty());
}

// One "logicalVolume" as the disk manager describes a volume on a mapped LUN.
std::string logicalVolume(const std::string& lun, const std::string& offset = "1048576")
{
    // The LUN serves as volume name and as uniqueId, so that each text can be told from the
    // others: "L0" gives Volume{L0} on LUN L0.
    return "<logicalVolume volName=\"\\\\?\\Volume{" + lun +
           "}\\\" fsType=\"NTFS\" blockSize=\"4096\"><hostObject "
           "uniqueId=\"" +
           lun + "\" volumeStartOffset=\"" + offset +
           "\" volumeLength=\"4096\" pvUuid=\"p\"/>"
           "</logicalVolume>";
}

TEST(HypervMountServiceXmlTest, AVolumeSetOfTwoExtentsIsWellFormedWithItsFirstExtentAsIdentity)
{
    // Holds attributes that must not come through, label on the volume and other on the first
    // extent. The second extent has no pvUuid, and the result must not make one up.
    const std::string metadata =
        "<logicalVolume volName=\"\\\\?\\Volume{a1}\\\" mountPoint=\"D:\\data\" fsType=\"NTFS\" isLVM=\"false\" "
        "mountOptions=\"rw\" blockSize=\"4096\" label=\"dropped\"><hostObject uniqueId=\"LUN-A\" "
        "volumeStartOffset=\"1048576\" volumeLength=\"2048\" pvUuid=\"pa\" other=\"x\"/><hostObject uniqueId=\"LUN-B\" "
        "volumeStartOffset=\"65536\" volumeLength=\"4096\"/></logicalVolume>";
    // Starts with a text of its own, to show that a successful build replaces the output instead
    // of appending to it.
    std::string output = "earlier";
    ASSERT_EQ(HypervMountService::buildVolumeSetXml(metadata, 1, output), 0);
    // Cuts off the XML declaration, and the next check skips whatever stands before the first tag,
    // so the comparison depends neither on the declaration's details nor on a line break after it.
    const std::string body = output.substr(output.find("?>") + 2);
    EXPECT_EQ(output.compare(0, 5, "<?xml"), 0) << output;
    EXPECT_EQ(body.substr(body.find('<')),
              "<volumeSet uuid=\"generic_volume_1\"><liveVolumeGroup><liveVolume uuid=\"generic_volume_1\"/>"
              "</liveVolumeGroup><stagingVolumeGroup><stagingVolume uuid=\"E:\\\"><protectableEntities>"
              "<entity entityName=\"E:\\\" entityType=\"generic_volume_1\"/><entity entityName=\"E:\\\" "
              "entityType=\"vssvolume\"/></protectableEntities><logicalVolume blockSize=\"4096\" fsType=\"NTFS\" "
              "isLVM=\"false\" mountOptions=\"rw\" mountPoint=\"D:\\data\" uniqueId=\"LUN-A:1048576:2048\" "
              "volName=\"\\\\?\\Volume{a1}\\\"><hostObject uniqueId=\"LUN-B\" volumeLength=\"4096\" "
              "volumeStartOffset=\"65536\"/><hostObject pvUuid=\"pa\" uniqueId=\"LUN-A\" volumeLength=\"2048\" "
              "volumeStartOffset=\"1048576\"/></logicalVolume></stagingVolume></stagingVolumeGroup></volumeSet>");

    const core_testing::TempPlatformRoot folder("volumeset-xml");
    const std::string file = (folder.path() / "set.xml").string();
    std::ofstream(file) << output;
    // xmllint must be installed: where the shell cannot find it, the status is nonzero as well and
    // the check fails.
    EXPECT_EQ(std::system(("xmllint --noout " + file).c_str()), 0) << output;

    // An empty text leaves the output as it was; another root gives a staging group without a volume.
    std::string untouched = "earlier";
    EXPECT_EQ(HypervMountService::buildVolumeSetXml("", 0, untouched), 0);
    EXPECT_EQ(untouched, "earlier");
    std::string other;
    // The build returns 0 here as well, so 0 does not promise that the text holds a volume. Such a
    // set has to be sorted out later, as the test of dropped texts shows for prepareMappedVolumes.
    EXPECT_EQ(HypervMountService::buildVolumeSetXml("<physicalVolume uniqueId=\"L\"/>", 7, other), 0);
    EXPECT_NE(other.find("<volumeSet uuid=\"generic_volume_7\"><liveVolumeGroup><liveVolume "
                         "uuid=\"generic_volume_7\"/></liveVolumeGroup><stagingVolumeGroup/></volumeSet>"),
              std::string::npos)
        << other;
}

// The service over the disk manager's recording fake, making its volume sets as the test says: the real sets, or
// the model's recording fakes.
class MappedVolumesService : public HypervMountService {
public:
    MappedVolumesService() : HypervMountService(nullptr, nullptr) {}

    // While it is empty the service makes its real sets. It is looked at on each call of
    // newVolumeSet, so a test can replace it between two prepare steps.
    std::function<std::shared_ptr<RestoreVolumeSet>()> makeSet;

protected:
    std::shared_ptr<RestoreVolumeSet> newVolumeSet() override
    {
        return makeSet ? makeSet() : HypervMountService::newVolumeSet();
    }
};

class HypervMountServiceMappedVolumesTest : public ::testing::Test {
protected:
    HypervMountServiceMappedVolumesTest()
    {
        // Copies the disk manager's calls into the log that the fake sets write to, so that both
        // stand in one sequence. The lambda holds its own reference to the log and does not depend
        // on the fixture.
        journal_.mirrorTo([log = log_](const std::string& call) { log->add(call); });
    }

    // The sets are the model's fakes, the n-th made not affected for restore when n is listed.
    void fakeSets(std::set<int> notAffected = {})
    {
        // The list is captured by value because the function outlives this call. A set's number is
        // the size of sets_ before it is added, so with {1} the second set made is the one not
        // affected. A test that starts over must clear sets_ first, or the numbering goes on.
        service_.makeSet = [this, notAffected] {
            auto set = std::make_shared<FakeRestoreVolumeSet>(log_, "");
            set->affected = notAffected.count(static_cast<int>(sets_.size())) == 0;
            // The fixture keeps every fake it makes, so a test can still look at a set after the
            // service has dropped it.
            sets_.push_back(set);
            return set;
        };
    }
    void request(const std::string& operation,
                 std::vector<DiskMapDetails> mappings = {DiskMapDetails("E:\\", "0", "L0"),
                                                         DiskMapDetails("F:\\", "1", "L1")})
    {
        // The table tests send several requests to one service. Their expected lists hold only
        // because sets and mount points of an earlier request are gone once the next one is
        // prepared.
        service_.takeMountRequest(operation, "", nullptr, mappings, {{"L0", "hctl 1:0:0:0"}}, {}, false, false);
    }
    // Reads the service's own list, so sets it has dropped are missing here although sets_ still
    // holds them.
    std::vector<std::string> uuids() const
    {
        std::vector<std::string> list;
        for (const auto& set : service_.getVolumeSets())
            list.push_back(set->getUuid());
        return list;
    }
    std::vector<std::string> calls(const std::string& prefix) const
    {
        std::vector<std::string> out;
        // The prefix must stand at the very start of the call, so "mountVolumes" does not pick up
        // "unmountVolumes".
        for (const std::string& call : log_->calls)
            if (call.compare(0, prefix.size(), prefix) == 0)
                out.push_back(call);
        return out;
    }
    bool logged(const std::string& text) const { return capture_.text().find(text) != std::string::npos; }
    // A volume of the set as it was made and as it is mounted now.
    static RestoreVolumeMetadataMap mountedVolume(const std::string& uniqueId, const std::string& mountPoint)
    {
        // Only the second details get a mount point, so code that read the first ones would find
        // none. An empty mount point stands for a volume that is not mounted.
        VolumeDetails made;
        made.setUniqueId(uniqueId);
        VolumeDetails now;
        now.setUniqueId(uniqueId);
        now.setMountPoint(mountPoint);
        RestoreVolumeMetadataMap map;
        map.setVolumeDetails(made);
        map.setCurrentVolumeDetails(now);
        return map;
    }

    mutable core_testing::LogCapture capture_;
    CallLogPtr log_ = std::make_shared<CallLog>();
    // Must stand before disks_, which is built from it: members are initialised in the order of
    // their declaration.
    core_testing::CallJournal journal_;
    disk_testing::RecordingVdsManager disks_{journal_};
    MappedVolumesService service_;
    std::vector<std::shared_ptr<FakeRestoreVolumeSet>> sets_;
};

TEST_F(HypervMountServiceMappedVolumesTest, TwoVolumesOnTheMappedLunsGiveTwoSetsInTheirOrder)
{
    // The real sets: the disk manager's fake gives every volume its LUN, so both take part in the restore.
    disks_.mappedLunMetadata = {logicalVolume("L0"), logicalVolume("L1")};
    request("mount", {DiskMapDetails("E:\\", "0", "L0"), DiskMapDetails("F:\\", "1", "L1"),
                      DiskMapDetails("G:\\", "2", "L1", "", "", true)});
    ASSERT_EQ(service_.prepareMappedVolumes(), 0) << capture_.text();
    EXPECT_EQ(uuids(), (std::vector<std::string>{"generic_volume_0", "generic_volume_1"}));
    // One entry per mapped LUN, the flag of its last mapping; the request's LUN map as it came.
    EXPECT_EQ(journal_.callsStartingWith("getFsMetadataFromMappedLuns"),
              std::vector<std::string>{"getFsMetadataFromMappedLuns L0=0,L1=1 local=L0=hctl 1:0:0:0"});
    EXPECT_TRUE(logged("HypervMountService: Fetching metadata details from mapped LUNs"));
    EXPECT_TRUE(logged("Successfully fetched FS metadata from mapped LUNs"));
    EXPECT_TRUE(logged("volume metadata = " + logicalVolume("L1")));
}

TEST_F(HypervMountServiceMappedVolumesTest, TextsThatMakeNoSetAreDroppedAndTheOthersKeepTheirPlaceNumbers)
{
    // The number of a set is its place in this list. Places 0, 2 and 3 are an empty text, another
    // root and no XML at all, which leaves 1 and 4 for the two volumes. None of the three makes
    // the step fail.
    disks_.mappedLunMetadata = {"", logicalVolume("L0"), "<physicalVolume uniqueId=\"L1\"/>", "not xml",
                                logicalVolume("L1")};
    request("mount");
    ASSERT_EQ(service_.prepareMappedVolumes(), 0) << capture_.text();
    EXPECT_EQ(uuids(), (std::vector<std::string>{"generic_volume_1", "generic_volume_4"}));
}

TEST_F(HypervMountServiceMappedVolumesTest, SetsNotAffectedForRestoreAreRemovedAndEverySetIsVisitedOnce)
{
    // The cases are chosen for removal during a walk. With {0, 1}, removing the first set moves
    // the second into its place, and a walk that then stepped on would miss it; removing the last
    // set tests the end of the list.
    const struct {
        const char* what;
        std::set<int> notAffected;
        std::vector<std::string> kept;
    } cases[] = {
        {"the last", {2}, {"generic_volume_0", "generic_volume_1"}},
        {"one in the middle", {1}, {"generic_volume_0", "generic_volume_2"}},
        {"two in a row", {0, 1}, {"generic_volume_2"}},
        {"every one", {0, 1, 2}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log_->calls.clear();
        // Emptied so that the numbering in fakeSets starts at 0 again for this case.
        sets_.clear();
        fakeSets(c.notAffected);
        disks_.mappedLunMetadata = {logicalVolume("L0"), logicalVolume("L1"), logicalVolume("L2")};
        request("clone");
        ASSERT_EQ(service_.prepareMappedVolumes(), 0);
        EXPECT_EQ(uuids(), c.kept);
        // All three are updated in list order, those that are dropped included.
        EXPECT_EQ(calls("updateVolumesWithLunMaps"),
                  (std::vector<std::string>{"updateVolumesWithLunMaps generic_volume_0 0",
                                            "updateVolumesWithLunMaps generic_volume_1 0",
                                            "updateVolumesWithLunMaps generic_volume_2 0"}));
        EXPECT_EQ(calls("isAffectedForRestore").size(), 3u);
        // Each set got the request's mappings.
        for (const auto& set : sets_)
            EXPECT_EQ(set->lastMappedLuns, (std::vector<std::string>{"L0", "L1"}));
    }
    // The set's text is the one built for its place.
    std::string expected;
    // sets_ still holds the fakes of the last case, where the service dropped every set. The third
    // one must have been given the text built with number 2.
    HypervMountService::buildVolumeSetXml(logicalVolume("L2"), 2, expected);
    EXPECT_EQ(sets_[2]->initializedText, expected);
}

TEST_F(HypervMountServiceMappedVolumesTest, FailedFetchAndFailedMappingStopTheStepWithTheirCodes)
{
    fakeSets();
    disks_.mappedLunMetadata = {logicalVolume("L0"), logicalVolume("L1")};
    // The failure is bound to the exact text of the call. Both flags are 0 in it because the
    // default mappings set none.
    journal_.failWith("getFsMetadataFromMappedLuns L0=0,L1=0 local=L0=hctl 1:0:0:0", 5179);
    request("mount");
    EXPECT_EQ(service_.prepareMappedVolumes(), 5179);
    EXPECT_TRUE(logged("Failed fetching FS metadata from mapped LUNs, err 5179"));
    // A failed fetch returns before any set is made.
    EXPECT_TRUE(sets_.empty());
    EXPECT_FALSE(logged("Successfully fetched"));

    // The code 0 takes the failure back, so the same request now gets as far as the sets.
    journal_.failWith("getFsMetadataFromMappedLuns L0=0,L1=0 local=L0=hctl 1:0:0:0", 0);
    fakeSets();
    // The old maker is copied into the capture before the assignment; calling service_.makeSet
    // inside would make the function call itself. The old maker has added its set by the time the
    // size is read, so size 1 means the first set, which fails with 87.
    service_.makeSet = [this, make = service_.makeSet] {
        auto set = std::static_pointer_cast<FakeRestoreVolumeSet>(make());
        set->lunMapsResult = sets_.size() == 1 ? 87 : 0;
        return set;
    };
    EXPECT_EQ(service_.prepareMappedVolumes(), 87);
    EXPECT_TRUE(logged("HypervMountService: updateVolumesWithLunMaps failed with error 87"));
    // Two volumes were supplied, but the first failure ends the step before the second set is
    // updated.
    EXPECT_EQ(calls("updateVolumesWithLunMaps").size(), 1u);
}

TEST_F(HypervMountServiceMappedVolumesTest, MountingScansAndMountsEachSetThenMapsTheBackedUpPaths)
{
    fakeSets();
    disks_.mappedLunMetadata = {logicalVolume("L0"), logicalVolume("L1")};
    // E: and G: come without a backslash and the LUN in lower case, unlike the volumes'
    // identities, to show what the lookup evens out.
    request("mount", {DiskMapDetails("", "0", "l0"), DiskMapDetails("E:", "0", "l0"), DiskMapDetails("F:\\", "1", "L1"),
                      DiskMapDetails("G:", "2", "L2")});
    ASSERT_EQ(service_.prepareMappedVolumes(), 0);
    // The first volume's LUN is matched whatever its case, past a mapping without an identity; the second is
    // mounted at a folder that already ends in a backslash; a volume not mounted is not mapped.
    sets_[0]->metadataMaps = {mountedVolume("L0:1048576:4096", "C:\\Windows\\tal\\mp1"),
                              mountedVolume("L2:0:4096", "")};
    sets_[1]->metadataMaps = {mountedVolume("L1", "C:\\Windows\\tal\\mp2\\")};
    log_->calls.clear();
    ASSERT_EQ(service_.mountMappedVolumes(), 0) << capture_.text();
    // The LUNs of all sets are removed before the first scan. Then each set is scanned, given its
    // options and mounted before the next one's turn, and the mount points are read only after the
    // last mount.
    EXPECT_EQ(log_->calls, (std::vector<std::string>{
                               "removeMappedLuns generic_volume_0 1 1",
                               "removeMappedLuns generic_volume_1 1 1",
                               "scanVolumes generic_volume_0 0",
                               "updateVolumesWithRestoreOptions generic_volume_0  0 0",
                               "mountVolumes generic_volume_0",
                               "scanVolumes generic_volume_1 0",
                               "updateVolumesWithRestoreOptions generic_volume_1  0 0",
                               "mountVolumes generic_volume_1",
                               "getRestoreVolumeMetadataMaps generic_volume_0",
                               "getRestoreVolumeMetadataMaps generic_volume_1",
                           }));
    EXPECT_TRUE(sets_[0]->lastMappings.empty());
    // The identity L0:1048576:4096 finds the mapping l0 by its part before the first colon, and
    // the plain L1 matches as it is. Keys and folders end in one backslash: E: and mp1 gain
    // theirs, mp2 keeps the one it has. G: is left out because its volume has no mount point.
    EXPECT_EQ(service_.getMountPointMap(),
              (PathMap{{"E:\\", "C:\\Windows\\tal\\mp1\\"}, {"F:\\", "C:\\Windows\\tal\\mp2\\"}}));
    EXPECT_TRUE(logged("Removing luns of volumeset with uuid generic_volume_1 "));
    EXPECT_TRUE(logged("Mounting mapped volumes of volumeset with uuid generic_volume_0 "));
}

TEST_F(HypervMountServiceMappedVolumesTest, AFailedScanOrMountStopsAtThatSetAndMapsNothing)
{
    // A failed scan keeps the second set from being mounted at all, while a failed mount is in the
    // log because it was tried. The third set is not reached in either case.
    const struct {
        const char* what;
        bool scanFails;
        std::vector<std::string> mounted;
        const char* message;
    } cases[] = {
        {"scan",
         true,
         {"mountVolumes generic_volume_0"},
         "mountMappedVolumes - scanMappedVolumes for generic_volume_1 failed, error 5517"},
        {"mount",
         false,
         {"mountVolumes generic_volume_0", "mountVolumes generic_volume_1"},
         "mountMappedVolumes - mountMappedVolumes for generic_volume_1 failed, error 5517"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sets_.clear();
        fakeSets();
        disks_.mappedLunMetadata = {logicalVolume("L0"), logicalVolume("L1"), logicalVolume("L2")};
        request("clone");
        ASSERT_EQ(service_.prepareMappedVolumes(), 0);
        // Every set reports a mounted volume on a mapped LUN, so the empty map below shows that
        // mapping was left out and not that there was nothing to map.
        for (const auto& set : sets_)
            set->metadataMaps = {mountedVolume("L0:0:1", "C:\\mp")};
        (c.scanFails ? sets_[1]->scanResult : sets_[1]->mountResult) = 5517;
        log_->calls.clear();
        EXPECT_EQ(service_.mountMappedVolumes(), 5517);
        EXPECT_EQ(calls("mountVolumes"), c.mounted);
        EXPECT_TRUE(calls("scanVolumes generic_volume_2").empty());
        EXPECT_TRUE(service_.getMountPointMap().empty());
        EXPECT_TRUE(logged(c.message));
    }
}

TEST_F(HypervMountServiceMappedVolumesTest, EachStepRunsOnlyForItsOperations)
{
    // Both steps are called for every operation, and the one that does not apply must return 0
    // without touching a volume. The mixed spellings show that case does not matter, and an empty
    // operation runs neither step.
    const struct {
        const char* operation;
        bool mounts;
        bool unmounts;
    } cases[] = {{"mount", true, false},
                 {"clone", true, false},
                 {"unmount", false, true},
                 {"Mount", true, false},
                 {"UNMOUNT", false, true},
                 {"", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        sets_.clear();
        fakeSets();
        disks_.mappedLunMetadata = {logicalVolume("L0")};
        request(c.operation);
        ASSERT_EQ(service_.prepareMappedVolumes(), 0);
        log_->calls.clear();
        EXPECT_EQ(service_.mountMappedVolumes(), 0);
        EXPECT_EQ(service_.unmountMappedVolumes(), 0);
        EXPECT_EQ(calls("mountVolumes").size(), c.mounts ? 1u : 0u);
        EXPECT_EQ(calls("unmountVolumes").size(), c.unmounts ? 1u : 0u);
    }
    EXPECT_TRUE(logged("Skipping mountMappedVolumes, operation: unmount"));
}

TEST_F(HypervMountServiceMappedVolumesTest, AFailedUnmountLetsTheNextSetsUnmountAndItsCodeIsTheStepsResult)
{
    // Each row gives one scan and one unmount code per set. In the second row 5518 is overwritten
    // by the later 87; in the first, the success of the second set does not wipe out 5518.
    const struct {
        const char* what;
        std::vector<int> scanCodes;
        std::vector<int> unmountCodes;
        int result;
        std::vector<std::string> unmounted;
    } cases[] = {
        {"the first fails", {0, 0}, {5518, 0}, 5518, {"generic_volume_0", "generic_volume_1"}},
        {"both fail: the last one's code", {0, 0}, {5518, 87}, 87, {"generic_volume_0", "generic_volume_1"}},
        {"none fails", {0, 0}, {0, 0}, 0, {"generic_volume_0", "generic_volume_1"}},
        // A volume that cannot be found is not unmounted, and that is no success.
        {"the first is not found", {5179, 0}, {0, 0}, 5179, {"generic_volume_1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sets_.clear();
        fakeSets();
        disks_.mappedLunMetadata = {logicalVolume("L0"), logicalVolume("L1")};
        request("unmount");
        ASSERT_EQ(service_.prepareMappedVolumes(), 0);
        for (size_t i = 0; i < sets_.size(); ++i) {
            sets_[i]->scanResult = c.scanCodes[i];
            sets_[i]->unmountResult = c.unmountCodes[i];
        }
        log_->calls.clear();
        EXPECT_EQ(service_.unmountMappedVolumes(), c.result);
        // Each set is found where it is mounted now, then unmounted; the LUNs are let go of once all were tried.
        std::vector<std::string> expected;
        // Builds the full sequence for the row. When the first scan fails with 5179, that is scan
        // 0, scan 1, unmount 1 and then both removals: the LUNs of the set that was not found are
        // let go of too.
        for (const char* uuid : {"generic_volume_0", "generic_volume_1"}) {
            expected.push_back(std::string("scanVolumes ") + uuid + " 1");
            if (std::find(c.unmounted.begin(), c.unmounted.end(), uuid) != c.unmounted.end())
                expected.push_back(std::string("unmountVolumes ") + uuid + " 0");
        }
        // The removals come last here, while mounting starts with them.
        expected.push_back("removeMappedLuns generic_volume_0 1 1");
        expected.push_back("removeMappedLuns generic_volume_1 1 1");
        EXPECT_EQ(log_->calls, expected);
        EXPECT_TRUE(sets_[0]->lastMappings.empty());
        EXPECT_TRUE(service_.getMountPointMap().empty());
    }
    EXPECT_TRUE(logged("Unmounting mapped volumes of volumeset with uuid generic_volume_1 "));
    EXPECT_TRUE(logged("unmountMappedVolumes - scanMappedVolumes for generic_volume_0 failed, error 5179"));
}

} // namespace

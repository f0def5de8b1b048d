/*
 * Pins down what OsdepVdsManager and its base VdsManager answer where a method gives a fixed
 * result or hands its work to another method. Fixed answers sit in tables of lambdas that runCases
 * calls one after another on a manager that was neither initialized nor asked to scan. The
 * forwarding methods are tested through small subclasses that override the virtual method at the
 * far end, write down the arguments that arrive and return a recognizable code. The test then
 * compares that record, the code and the output arguments with what the caller passed in.
 */
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/disk/records/disk_map_details.h"
#include "hostagents/zurozira/disk/records/fs_prop.h"
#include "hostagents/zurozira/jobs/backup/records/san_port_details.h"
#include "hostagents/zurozira/model/records/staging_volume_details.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// Sets the id and leaves the rest of the descriptor at its defaults, so the id is what tells LUNs
// apart in these tests.
LunDescriptor lunNamed(const std::string& id)
{
    LunDescriptor lun;
    lun.lunId = id;
    return lun;
}

// One row of a table: the call is wrapped in a lambda so that methods with quite different
// parameters can share a list. The long long result takes bool, int and size_t answers alike, so a
// status such as 5618 and a string's size() are compared in the same way.
struct Case {
    // Used as the failure message; it does not select the method, so it has to be kept in step
    // with the lambda by hand.
    const char* operation;
    std::function<long long(OsdepVdsManager&)> call;
    long long expected;
};

// Runs every case on one manager; bool answers count as 0 and 1.
void runCases(const std::vector<Case>& cases)
{
    // The manager is shared by the whole table and the rows run in order, so a method that starts
    // to change the manager's state can affect the rows after it.
    OsdepVdsManager manager;
    // EXPECT_EQ rather than ASSERT_EQ lets the loop go on after a mismatch, so one run reports all
    // the rows that differ.
    for (const Case& c : cases)
        EXPECT_EQ(c.call(manager), c.expected) << c.operation;
}

// The text after unescaping starts with \\?\Volume{ and ends in a single backslash. Being at
// namespace scope, it can be used in lambdas that capture nothing, as the registerRemountVolume
// row does.
const std::string kVolume = "\\\\?\\Volume{5c1a2e3b-0000-0000-0000-100000000000}\\";

// The expected column mixes status codes with bool answers, so a 0 may mean success in one row and
// "no" in another; the method's return type decides. A change to one of these values is a change
// in what callers are told, not just in a test constant.
TEST(VdsManagerTest, ConstantBodiesOfThisPlatform)
{
    // These locals serve as output arguments for many rows and are captured by reference. That is
    // sound because runCases finishes all its calls before it returns. What the rows leave in text
    // is not checked, so sharing it does no harm.
    std::string text;
    FsProp prop;
    StagingVolumeDetails staging;
    std::map<std::string, std::string> properties;
    std::vector<std::string> list;
    int32_t state = 0;
    std::string version, message;
    // Starts with an entry on purpose: if the list were empty, a body that clears it could not be
    // told from one that leaves it alone.
    std::vector<LunDescriptor> stale = {lunNamed("held")};
    // Filled for the same reason as the stale list, here for getDevicePaths, whose success must
    // not be read as "a path was added".
    std::vector<std::string> names = {"held"};
    runCases({
        {"extendFS", [&](OsdepVdsManager& m) { return m.extendFS(kVolume, "NTFS", "src", prop); }, 0},
        {"convertFS", [&](OsdepVdsManager& m) { return m.convertFS(kVolume, "src", staging); }, 5618},
        {"fetchPartitionBootableVolume",
         [&](OsdepVdsManager& m) {
             // Outputs that just this row needs stay inside its lambda. The expected -1 is the
             // whole check; the list and the three flags are not looked at.
             std::vector<std::shared_ptr<AuxVolumeDetails>> aux;
             bool a = false, b = false, c = false;
             return m.fetchPartitionBootableVolume(staging, PartitionRequest{}, text, aux, false, a, b, c, 0, "job");
         },
         -1},
        {"fetchMountProperties", [&](OsdepVdsManager& m) { return m.fetchMountProperties(kVolume, properties); }, 0},
        {"exportVolume", [&](OsdepVdsManager& m) { return m.exportVolume(kVolume); }, 0},
        {"importVolume", [&](OsdepVdsManager& m) { return m.importVolume(kVolume); }, 0},
        {"snapshotVolume", [&](OsdepVdsManager& m) { return m.snapshotVolume(kVolume, text); }, -1},
        {"querySnapshot", [&](OsdepVdsManager& m) { return m.querySnapshot(kVolume, "v"); }, 0},
        {"deleteSnapshot", [&](OsdepVdsManager& m) { return m.deleteSnapshot(kVolume); }, -1},
        {"fetchConfigFiles", [&](OsdepVdsManager& m) { return m.fetchConfigFiles(kVolume, list); }, 0},
        {"removeVolume", [&](OsdepVdsManager& m) { return m.removeVolume(kVolume); }, 0},
        {"setVolumeMode", [&](OsdepVdsManager& m) { return m.setVolumeMode(kVolume, "t", true, "v"); }, 0},
        {"prepareVolumes",
         [&](OsdepVdsManager& m) {
             // The inner braces build one entry that pairs a disk name with its LUN, so the 0 is
             // also the answer for a request that is not empty.
             return m.prepareVolumes({{"\\\\.\\PHYSICALDRIVE1", lunNamed("L1")}}, true, true, "dg");
         },
         0},
        {"slot 26", [](OsdepVdsManager& m) { return m.unusedSlot26(); }, 0},
        {"slot 53", [](OsdepVdsManager& m) { return m.unusedSlot53(); }, 0},
        {"cleanupStaleDevices", [&](OsdepVdsManager& m) { return m.cleanupStaleDevices({lunNamed("L1")}, stale, {}); },
         0},
        {"unmountByMetadata", [](OsdepVdsManager& m) { return m.unmountByMetadata(); }, 5518},
        {"unmountZfsVolume", [&](OsdepVdsManager& m) { return m.unmountZfsVolume(kVolume); }, 5518},
        {"prepareForMount", [&](OsdepVdsManager& m) { return m.prepareForMount({"D:\\"}, list); }, 0},
        {"slot 62", [](OsdepVdsManager& m) { return m.unusedSlot62(); }, 0},
        {"slot 63", [](OsdepVdsManager& m) { return m.unusedSlot63(); }, 0},
        {"slot 64", [](OsdepVdsManager& m) { return m.unusedSlot64(); }, 0},
        {"querySourceVolumeFlagB", [](OsdepVdsManager& m) { return m.querySourceVolumeFlagB("s"); }, 0},
        {"supportsMultipleStagingLuns", [](OsdepVdsManager& m) { return m.supportsMultipleStagingLuns(); }, 0},
        {"supportsNfsMount", [](OsdepVdsManager& m) { return m.supportsNfsMount(); }, 0},
        {"supportsSmbMount", [](OsdepVdsManager& m) { return m.supportsSmbMount(); }, 0},
        {"supportsNfsExport", [](OsdepVdsManager& m) { return m.supportsNfsExport(); }, 0},
        {"supportsSmbExport", [](OsdepVdsManager& m) { return m.supportsSmbExport(); }, 0},
        {"supportsQuorlinV1", [](OsdepVdsManager& m) { return m.supportsQuorlinV1(); }, 1},
        {"supportsPersistentMounts", [](OsdepVdsManager& m) { return m.supportsPersistentMounts(); }, 1},
        {"querySourceVolumeFlagA", [](OsdepVdsManager& m) { return m.querySourceVolumeFlagA("s"); }, 0},
        {"isFreezable", [&](OsdepVdsManager& m) { return m.isFreezable(text, "D:\\"); }, 0},
        {"freezeFilesystem", [&](OsdepVdsManager& m) { return m.freezeFilesystem(text, "D:\\", true); }, 1},
        {"unfreezeFilesystem", [&](OsdepVdsManager& m) { return m.unfreezeFilesystem(text, "D:\\"); }, 1},
        {"checkNasClient", [](OsdepVdsManager& m) { return m.checkNasClient(); }, 1},
        {"checkNasMountPoint", [](OsdepVdsManager& m) { return m.checkNasMountPoint("D:\\"); }, 1},
        {"mountNfsShare", [&](OsdepVdsManager& m) { return m.mountNfsShare("s", "h", "o", "D:\\", text); }, 0},
        {"unmountNfsShare", [](OsdepVdsManager& m) { return m.unmountNfsShare("D:\\"); }, 0},
        {"mountSmbShare", [&](OsdepVdsManager& m) { return m.mountSmbShare("s", "h", "u", "p", "o", "D:\\", text); },
         0},
        {"unmountSmbShare", [](OsdepVdsManager& m) { return m.unmountSmbShare("D:\\"); }, 0},
        {"unmountTestShare", [](OsdepVdsManager& m) { return m.unmountTestShare("D:\\"); }, 0},
        {"validateNfsExports", [&](OsdepVdsManager& m) { return m.validateNfsExports("p", {}, text); }, 0},
        {"validateSmbExports", [&](OsdepVdsManager& m) { return m.validateSmbExports("p", {}, text); }, 0},
        {"exportNfsShare", [&](OsdepVdsManager& m) { return m.exportNfsShare(text, "p", {}, true); }, 1},
        {"exportSmbShare", [&](OsdepVdsManager& m) { return m.exportSmbShare(text, "p", {}, true); }, 1},
        {"unexportShare", [](OsdepVdsManager& m) { return m.unexportShare("p", true); }, 1},
        {"completeNfsExport", [](OsdepVdsManager& m) { return m.completeNfsExport("p", {}); }, 1},
        {"completeSmbExport", [](OsdepVdsManager& m) { return m.completeSmbExport("p", {}); }, 1},
        {"loadExports", [&](OsdepVdsManager& m) { return m.loadExports(text); }, 1},
        {"removeExportEntry", [](OsdepVdsManager& m) { return m.removeExportEntry("p"); }, 1},
        {"testNasIo", [](OsdepVdsManager& m) { return m.testNasIo("D:\\"); }, 0},
        {"getNfsExports", [&](OsdepVdsManager& m) { return m.getNfsExports("p", list); }, 1},
        {"getSmbExports", [&](OsdepVdsManager& m) { return m.getSmbExports("p", list); }, 1},
        {"prepareVolumeExport", [](OsdepVdsManager& m) { return m.prepareVolumeExport("D:\\"); }, 1},
        {"clearVolumeExport", [](OsdepVdsManager& m) { return m.clearVolumeExport("D:\\"); }, 1},
        {"wasRebooted", [](OsdepVdsManager& m) { return m.wasRebooted(); }, 0},
        {"isRemountRequired", [](OsdepVdsManager& m) { return m.isRemountRequired(); }, 0},
        {"registerRemountVolume", [](OsdepVdsManager& m) { return m.registerRemountVolume(kVolume); }, 0},
        {"queryCbtDriver", [&](OsdepVdsManager& m) { return m.queryCbtDriver(state, version, message, "n"); }, 1},
        {"isCbtCapable", [](OsdepVdsManager& m) { return m.isCbtCapable(); }, 0},
        {"slot 112", [](OsdepVdsManager& m) { return m.unusedSlot112(); }, 1},
        {"slot 113", [](OsdepVdsManager& m) { return m.unusedSlot113(); }, 1},
        {"lockDeviceManager", [](OsdepVdsManager& m) { return m.lockDeviceManager(); }, 0},
        {"slot 116", [](OsdepVdsManager& m) { return m.unusedSlot116(); }, 0},
        {"unlockDeviceManager", [](OsdepVdsManager& m) { return m.unlockDeviceManager(); }, 0},
        {"queryLunVolumes", [&](OsdepVdsManager& m) { return m.queryLunVolumes(LunDescriptor{}, list); }, 0},
        {"isGptBootDisk", [](OsdepVdsManager& m) { return m.isGptBootDisk(); }, 0},
        {"lockLuns", [](OsdepVdsManager& m) { return m.lockLuns(); }, 0},
        {"unlockLuns", [](OsdepVdsManager& m) { return m.unlockLuns(); }, 0},
        {"getDevicePaths", [&](OsdepVdsManager& m) { return m.getDevicePaths("\\\\.\\PHYSICALDRIVE1", names); }, 0},
    });
    // The queryCbtDriver row answers 1 but supplies no text, so a caller cannot rely on a version
    // or message coming with that answer. The state value is not checked.
    EXPECT_TRUE(version.empty() && message.empty());
    // Nothing is found stale and no device has a second name: what the caller held stays as it was.
    ASSERT_EQ(stale.size(), 1u);
    // Reached only if the assertion above found exactly one element; with an empty list the index
    // would be out of range.
    EXPECT_EQ(stale[0].lunId, "held");
    // Comparing the whole vector catches an added name as well as a changed or removed one.
    EXPECT_EQ(names, std::vector<std::string>{"held"});

    // This platform reads no LUN identifier by device name: success, and the caller's text stays as it was.
    OsdepVdsManager manager;
    // A 0 from fetchLunId therefore does not prove that an id was read: the caller still holds
    // whatever it passed in.
    std::string lunId = "kept";
    EXPECT_EQ(manager.fetchLunId("\\\\.\\PHYSICALDRIVE1", lunId), 0);
    EXPECT_EQ(lunId, "kept");
}

// The VdsManager:: qualifier switches off virtual dispatch, so the base body runs although the
// object is an OsdepVdsManager. Without it the platform's override would answer: supportsQuorlinV1
// gives 0 here and 1 in the test above. The same holds for supportsPersistentMounts.
TEST(VdsManagerTest, BaseBodiesThatThisPlatformReplaces)
{
    std::string text;
    uint64_t bytes = 0;
    int32_t style = 0;
    uint32_t signature = 0;
    bool mounted = false;
    std::set<std::string> disks;
    std::map<std::string, std::string> local, appliance;
    std::vector<std::string> list;
    // Rows that end in size() expect 0, meaning that the base returns an empty string or list.
    // isDriveLayoutIdUnique expects 1, so the base reports a layout id as unique.
    runCases({
        {"uninitialize", [](OsdepVdsManager& m) { return m.VdsManager::uninitialize(); }, 0},
        {"rescanDisks", [](OsdepVdsManager& m) { return m.VdsManager::rescanDisks(true, true, true); }, 0},
        {"getDiskMappings",
         [&](OsdepVdsManager& m) { return m.VdsManager::getDiskMappings(true, "", local, appliance); }, 0},
        {"offlineLun", [](OsdepVdsManager& m) { return m.VdsManager::offlineLun({}); }, 0},
        {"getNextFreeDriveLetter",
         [&](OsdepVdsManager& m) { return m.VdsManager::getNextFreeDriveLetter("D", text, true); }, 0},
        {"removeUnmountedEmptyDirectories",
         [](OsdepVdsManager& m) { return m.VdsManager::removeUnmountedEmptyDirectories(); }, 0},
        {"supportsQuorlinV1", [](OsdepVdsManager& m) { return m.VdsManager::supportsQuorlinV1(); }, 0},
        {"supportsPersistentMounts", [](OsdepVdsManager& m) { return m.VdsManager::supportsPersistentMounts(); }, 0},
        {"getVolumeMountPoints", [&](OsdepVdsManager& m) { return m.VdsManager::getVolumeMountPoints(kVolume, list); },
         0},
        {"getVolumeForFile", [&](OsdepVdsManager& m) { return m.VdsManager::getVolumeForFile("C:\\a", text); }, 1},
        {"findLunUuidFromDeviceName",
         [&](OsdepVdsManager& m) { return m.VdsManager::findLunUuidFromDeviceName("d", text, text); }, 1},
        {"offlineDisk", [](OsdepVdsManager& m) { return m.VdsManager::offlineDisk("d", true); }, 0},
        {"onlineDisk", [](OsdepVdsManager& m) { return m.VdsManager::onlineDisk("d", true); }, 0},
        {"getLunLayoutInformation",
         [&](OsdepVdsManager& m) { return m.VdsManager::getLunLayoutInformation("d", style, signature, text); }, 0},
        {"isDriveLayoutIdUnique", [](OsdepVdsManager& m) { return m.VdsManager::isDriveLayoutIdUnique("d"); }, 1},
        {"findDisksOfVolume", [&](OsdepVdsManager& m) { return m.VdsManager::findDisksOfVolume("C:\\", disks); }, 0},
        {"setUniqueDiskSignature", [](OsdepVdsManager& m) { return m.VdsManager::setUniqueDiskSignature("d"); }, 0},
        {"getVolumeLabel", [&](OsdepVdsManager& m) { return m.VdsManager::getVolumeLabel("C:\\", text); }, 0},
        {"setVolumeLabel", [](OsdepVdsManager& m) { return m.VdsManager::setVolumeLabel("C:\\", "l"); }, 0},
        {"queryVolumeFreeSpace", [&](OsdepVdsManager& m) { return m.VdsManager::queryVolumeFreeSpace(kVolume, bytes); },
         0},
        {"lockBusRescan", [](OsdepVdsManager& m) { return m.VdsManager::lockBusRescan(); }, 0},
        {"unlockBusRescan", [](OsdepVdsManager& m) { return m.VdsManager::unlockBusRescan(); }, 0},
        {"getBootVolume", [](OsdepVdsManager& m) { return m.VdsManager::getBootVolume().size(); }, 0},
        {"getSystemVolume", [](OsdepVdsManager& m) { return m.VdsManager::getSystemVolume().size(); }, 0},
        {"isBootVolumePath", [](OsdepVdsManager& m) { return m.VdsManager::isBootVolumePath("C:\\"); }, 0},
        {"onlineVolume", [&](OsdepVdsManager& m) { return m.VdsManager::onlineVolume(kVolume, mounted); }, 0},
        {"offlineVolume", [](OsdepVdsManager& m) { return m.VdsManager::offlineVolume(kVolume); }, 0},
        {"listFlaggedDisks", [&](OsdepVdsManager& m) { return m.VdsManager::listFlaggedDisks(list); }, 0},
        {"getAdditionalPageFileSpace",
         [&](OsdepVdsManager& m) { return m.VdsManager::getAdditionalPageFileSpace(bytes); }, 0},
        {"isClusteredVolume", [](OsdepVdsManager& m) { return m.VdsManager::isClusteredVolume(kVolume); }, 0},
        {"onlineDiskNoFlag", [](OsdepVdsManager& m) { return m.VdsManager::onlineDiskNoFlag("d"); }, 0},
        {"getJobEvents", [](OsdepVdsManager& m) { return m.VdsManager::getJobEvents("job").size(); }, 0},
        {"clearJobEvents", [](OsdepVdsManager& m) { return m.VdsManager::clearJobEvents("job"); }, 0},
        {"isGptBootDisk", [](OsdepVdsManager& m) { return m.VdsManager::isGptBootDisk(); }, 0},
    });
    // The base's mapped-LUN metadata empties the caller's list.
    OsdepVdsManager manager;
    // Earlier rows were handed this same list, so it gets a known entry first; otherwise the
    // emptiness check below could pass without the method having cleared anything.
    list = {"stale"};
    EXPECT_EQ(manager.VdsManager::getFsMetadataFromMappedLuns({}, {}, list), 0);
    EXPECT_TRUE(list.empty());
}

TEST(VdsManagerTest, SameVolumeIsExactTextEquality)
{
    const struct {
        const char* first;
        const char* second;
        bool same;
    } cases[] = {
        {"\\\\?\\Volume{ab}\\", "\\\\?\\Volume{ab}\\", true},
        {"\\\\?\\Volume{ab}\\", "\\\\?\\Volume{AB}\\", false},
        {"C:\\", "C:", false},
        {"", "", true},
    };
    OsdepVdsManager manager;
    for (const auto& c : cases)
        EXPECT_EQ(manager.isSameVolume(c.first, c.second), c.same) << c.first << " / " << c.second;
}

// Records the scans; the LUN ids in failures fail with the given code.
class ScanRecordingManager : public OsdepVdsManager {
public:
    // Stands in for the real scan, so scanLuns can be run without disks. The LUN, the name and
    // skipRescan are references, and changes made here are what scanLuns sees next.
    int scanLun(LunDescriptor& lun, std::string& name, bool& skipRescan, std::vector<std::string>*,
                std::vector<std::string>*, const PartitionRequest* partition, bool bringOnline, bool refreshVolumes,
                int32_t retries) override
    {
        // Written before the flag is cleared, so the text shows the arguments as they arrived. LUN
        // 1 with a partition starting at 33419, both flags true, no refresh and 50 retries gives
        // "1@33419 skip online 50". A null partition leaves out the @ part.
        scanned.push_back(lun.lunId + (partition ? "@" + std::to_string(partition->start) : "") +
                          (skipRescan ? " skip" : "") + (bringOnline ? " online" : "") +
                          (refreshVolumes ? " refresh" : "") + " " + std::to_string(retries));
        skipRescan = false; // a scan that rescanned clears the flag for the next LUN
        // Set before the failure lookup, so a failing scan also leaves a name behind; the test
        // uses this for LUN 2.
        name = "\\\\.\\PHYSICALDRIVE" + lun.lunId;
        auto failure = failures.find(lun.lunId);
        return failure == failures.end() ? 0 : failure->second;
    }
    // One entry for each call in call order, which shows both how far the walk went and what was
    // passed.
    std::vector<std::string> scanned;
    // Maps a LUN id to the code its scan returns; an id that is absent succeeds with 0.
    std::map<std::string, int> failures;
};

// The LUNs are scanned in list order with one shared skipRescan flag, and the first nonzero code
// is returned at once. The three runs cover an empty list, a failure in the middle and a full
// pass.
TEST(VdsManagerTest, ScanLunsStopsAtTheFirstFailure)
{
    ScanRecordingManager manager;
    std::vector<LunScanRecord> luns;
    bool skipRescan = true;
    // With no LUNs the result is success and the flag keeps its value, because it is changed by a
    // scan and none took place.
    EXPECT_EQ(manager.scanLuns(luns, skipRescan, nullptr, nullptr, true, true, 50), 0);
    EXPECT_TRUE(manager.scanned.empty());
    EXPECT_TRUE(skipRescan);

    // The scan records point to this object, so it has to outlive the scanLuns calls. 1 << 30 is
    // 1073741824, which still fits a 32-bit int. Only the start shows up in the recorded text.
    PartitionRequest partition{33419, 1 << 30};
    for (const char* id : {"1", "2", "3"})
        luns.push_back(LunScanRecord{lunNamed(id), "", nullptr});
    // Just the first LUN gets a partition, so the record also shows that the pointer is taken from
    // the LUN's own entry and not carried over to the next.
    luns[0].partition = &partition;
    manager.failures["2"] = 5239;
    EXPECT_EQ(manager.scanLuns(luns, skipRescan, nullptr, nullptr, true, false, 50), 5239);
    // The second entry lacks "skip" because the first scan cleared the shared flag. There is no
    // entry for LUN 3, which shows that the walk ended at 5239.
    EXPECT_EQ(manager.scanned, (std::vector<std::string>{"1@33419 skip online 50", "2 online 50"}));
    EXPECT_EQ(luns[0].name, "\\\\.\\PHYSICALDRIVE1");
    // The name found by the failing scan is kept in its entry, so a filled name does not mean that
    // the scan succeeded. LUN 3 was not reached and its name stays empty.
    EXPECT_EQ(luns[1].name, "\\\\.\\PHYSICALDRIVE2");
    EXPECT_TRUE(luns[2].name.empty());
    // The flag is the caller's own variable: the value cleared during the walk comes back even
    // though the call failed.
    EXPECT_FALSE(skipRescan);

    // Without this, LUN 2 would fail again. Emptying the record as well makes the count of 3 stand
    // for the last run alone, not for five scans in total.
    manager.failures.clear();
    manager.scanned.clear();
    EXPECT_EQ(manager.scanLuns(luns, skipRescan, nullptr, nullptr, false, false, 5), 0);
    EXPECT_EQ(manager.scanned.size(), 3u);
}

// The two metadata forms: each records what reached it.
class MetadataRecordingManager : public OsdepVdsManager {
public:
    using OsdepVdsManager::getFsMetadata;
    // Declaring this six-argument form hides the inherited five-argument one; the using
    // declaration above brings it back, so the test can call it on this class.
    int getFsMetadata(std::string volumeName, const FsProp&, std::string mountPoint,
                      const std::vector<DiskMapDetails>& diskMaps, std::vector<LunDescriptor>& lunMaps,
                      std::string& metadata) override
    {
        // The sizes are taken before the list is extended below, so they are the ones the caller
        // sent: disk maps first, then LUN maps.
        calls.push_back("with LUN maps " + volumeName + " " + mountPoint + " " + std::to_string(diskMaps.size()) + " " +
                        std::to_string(lunMaps.size()));
        // Shows that the list handed over can be written to. In this test it belongs to the
        // forwarding method, whose own caller has no parameter through which to see the added LUN.
        lunMaps.push_back(lunNamed("added"));
        metadata = "<logicalVolume/>";
        // An arbitrary nonzero value: if the forwarding method returned a status of its own, the 7
        // would be lost.
        return 7;
    }
    std::vector<std::string> calls;
};

// The mirror image of the recorder above: it replaces the five-argument form, where the base's
// six-argument form ends up.
class BaseMetadataManager : public OsdepVdsManager {
public:
    using OsdepVdsManager::getFsMetadata;
    int getFsMetadata(std::string volumeName, const FsProp&, std::string mountPoint,
                      const std::vector<DiskMapDetails>& diskMaps, std::string& metadata) override
    {
        // Ends with one count instead of two, since this form receives no LUN maps.
        calls.push_back("without LUN maps " + volumeName + " " + mountPoint + " " + std::to_string(diskMaps.size()));
        metadata = "<base/>";
        return 3;
    }
    std::vector<std::string> calls;
};

// A class that had both forwarding bodies, the platform's five-argument one and the base's
// six-argument one, would call back and forth without end. Whoever keeps one of them must give the
// other form a body that does the work.
TEST(VdsManagerTest, MetadataFormsForwardInOppositeDirections)
{
    FsProp prop;
    std::vector<DiskMapDetails> diskMaps;
    std::string metadata;

    // This platform: the form without LUN maps goes to the other with an empty list of its own.
    MetadataRecordingManager windows;
    // The recorder does not override this form, so the platform's body runs and its virtual call
    // reaches the recorder. The 7 and the metadata text come back unchanged.
    EXPECT_EQ(windows.getFsMetadata(kVolume, prop, "D:\\", diskMaps, metadata), 7);
    // The final "0 0" stands for no disk maps and no LUN maps; the single entry shows that the
    // call was forwarded once.
    EXPECT_EQ(windows.calls, (std::vector<std::string>{"with LUN maps " + kVolume + " D:\\ 0 0"}));
    EXPECT_EQ(metadata, "<logicalVolume/>");

    // The base: the form with LUN maps drops them and goes to the other.
    BaseMetadataManager base;
    // Given one LUN so that dropping the list can be told from emptying it: the size is still 1
    // afterwards.
    std::vector<LunDescriptor> lunMaps{lunNamed("L1")};
    // The qualifier selects the base's six-argument body. The call it makes from there is virtual
    // again, and so it arrives in BaseMetadataManager.
    EXPECT_EQ(base.VdsManager::getFsMetadata(kVolume, prop, "E:\\", diskMaps, lunMaps, metadata), 3);
    EXPECT_EQ(base.calls, (std::vector<std::string>{"without LUN maps " + kVolume + " E:\\ 0"}));
    EXPECT_EQ(lunMaps.size(), 1u);
    // The string still held the text of the first half, so this also shows that the base passes
    // the caller's own string on to be overwritten.
    EXPECT_EQ(metadata, "<base/>");
}

} // namespace

/*
 * Takes the RCT backup service through the steps of a job on a scripted Hyper-V host. add takes
 * the machine and reads its options, identify lists its files and sizes the staging volumes,
 * freezeApplications_Impl makes the checkpoint and lists the files again, and
 * syncStagingVolumes_Impl runs one syncer per volume. After a good copy the checkpoint becomes a
 * reference point; after a failed one it is deleted. The steps have to run in this order, as each
 * uses what the one before left in the service. The host, its call journal and the log belong to
 * the fixture, so cases within one test have to clear what an earlier case left there.
 */
#include "hostagents/zurozira/virtualization/rct_backup_service.h"

#include "hostagents/zurozira/hyperv/vhd_utils.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/model/fileset_desc.h"
#include "hostagents/zurozira/model/logical_component.h"
#include "hostagents/zurozira/model/physical_component.h"
#include "hostagents/zurozira/virtualization/tests/rct_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace rct_testing;

// Adds to the shared host the steps that several tests repeat: a new job name, files of a known
// allocated size, and a service that is already frozen.
class RctBackupServiceTest : public RctHost {
protected:
    // A new job name, so that the change-tracking decision is asked afresh.
    void nextJob()
    {
        // Static, so the count goes on from test to test within the process and no name comes up
        // twice.
        static int n = 0;
        session_.setJobName("RctCase" + std::to_string(++n));
    }
    // Writes a file of the size at a path of C: or E: on the platform root; the bytes the file system gave it.
    uint64_t hostFile(const std::string& windowsPath, size_t size)
    {
        // Drops the drive, colon and first backslash: "C:\VMs\vm1\boot.vhdx" becomes
        // drives/C/VMs/vm1/boot.vhdx under the platform root.
        std::string rest = windowsPath.substr(3);
        std::replace(rest.begin(), rest.end(), '\\', '/');
        const std::filesystem::path path = root_.path() / "drives" / windowsPath.substr(0, 1) / rest;
        std::filesystem::create_directories(path.parent_path());
        // The stream is a temporary that closes at the end of this statement, so the size read
        // next covers all the bytes.
        std::ofstream(path) << std::string(size, 'x');
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        // st_blocks counts units of 512 bytes whatever the file system's block size is. The result
        // is the space taken, not the length: a 3000-byte file in one 4 KiB block gives 8 * 512 =
        // 4096.
        return static_cast<uint64_t>(st.st_blocks) * 512;
    }
    // The service through freeze, over a machine with files on C: and E:.
    void frozen(ScriptedRctService& service, const std::string& options = "")
    {
        twoVolumeMachine();
        // An ASSERT that fails in this helper returns from the helper alone; the calling test goes
        // on with its next line.
        ASSERT_EQ(add(service, item(options)), 0) << log_.text();
        ASSERT_EQ(identify(service), 0) << log_.text();
        ASSERT_EQ(service.freezeApplications_Impl(result_), 0) << log_.text();
        // Callers go on to use the checkpoint, through checkpointName for one, so freeze must have
        // left one in the service.
        ASSERT_TRUE(service.getCheckpoint());
    }
    // Dereferences the checkpoint, so it may be called only while the service holds one, which is
    // after a successful freeze.
    std::string checkpointName(ScriptedRctService& service) { return service.getCheckpoint()->elementName; }
};

TEST_F(RctBackupServiceTest, HyperVMachinesAreTakenAsTheChangeTrackingDecisionSays)
{
    // The first row shows that a missing setting still takes the machine, and that the writer's
    // name matches without letter case, as the value ALWAYS does. Where production checkpoints are
    // not possible (4), both auto and always pass the machine over, but only always logs why.
    // never passes over a machine that auto would take.
    const struct {
        const char* conf;
        const char* type;
        int checkpointType; // what Hyper-V says of the machine's checkpoints (0: production ones possible)
        int taken;
        const char* line; // the INFO line written, or ""
    } cases[] = {
        {"", "microsoft hyper-v vss writer", 0, 1, "Hyper-V VM vm1 will be backed up using native Hyper-V Checkpoints"},
        {"HyperVRCT=auto\n", kWriter, 0, 1, "will be backed up using native Hyper-V Checkpoints and RCT"},
        {"HyperVRCT=auto\n", kWriter, 4, 0, ""},
        {"HyperVRCT=always\n", kWriter, 4, 0,
         "The connector is configured to only support RCT Hyper-V backups but VM vm1 does not support Production "
         "Checkpoints"},
        {"HyperVRCT=ALWAYS\n", kWriter, 0, 1, "will be backed up using native"},
        {"HyperVRCT=never\n", kWriter, 0, 0, ""},
        {"", "Microsoft Exchange Writer", 0, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.conf) + c.type);
        connectorConf(c.conf);
        nextJob();
        // Set before the service is asked, since the answer depends on what the host says of this
        // machine's checkpoints.
        hyperv_.checkpointTypes[kVmId] = c.checkpointType;
        log_.clear();
        ScriptedRctService service(&session_);
        BackupItem value = item("", c.type);
        EXPECT_EQ(service.checkApplication(value), c.taken);
        if (*c.line) {
            EXPECT_TRUE(logged(c.line)) << log_.text();
        } else {
            // A case without a line must be silent, so the log is searched for the name of the
            // deciding function instead of a text.
            EXPECT_FALSE(logged("RctBackupService::isAppSupported")) << log_.text();
        }
    }
    // The base walk adds what the service takes and passes the rest over without an error.
    connectorConf("HyperVRCT=never\n");
    nextJob();
    ScriptedRctService service(&session_);
    BackupService::Items items{item()};
    BackupService::VirtualDisks disks;
    EXPECT_EQ(service.addAppsForSnapshot_Impl(result_, items, disks), 0);
    EXPECT_TRUE(service.getApplications().empty());
}

TEST_F(RctBackupServiceTest, StagingOptionsOfTheItem)
{
    // Options are written name#value and separated by "|". The size is given in GiB, so 10 becomes
    // 10 * kGiB, and 0 stands for a size that was not given. The overhead is 20 unless set, even
    // though the log then says <not set>. The switches take YES, Yes, TRUE, on and 1 as true; no,
    // off, 2 and an empty value are false.
    const struct {
        const char* options;
        uint64_t size;
        int32_t overhead;
        const char* mountPoint;
        bool bootOnly;
        bool consistent;
        const char* line;
    } cases[] = {
        {"stagingdisksize#10", 10 * kGiB, 20, "", false, false,
         "RctBackupService: vm1: staging disk size: 10GB, overhead allocation %: <not set>, mount point: <not set>, "
         "bootvolume snapshot: <not set>, appconsistency: <not set>"},
        {"stagingdisksize#|stagingdiskoverheadallocationpercentage#35|stagingdiskmountpoint#C:\\stage", 0, 35,
         "C:\\stage", false, false, "staging disk size: <not set>, overhead allocation %: 35, mount point: C:\\stage"},
        {"bootvolumesnapshot#YES|appconsistency#1", 0, 20, "", true, true,
         "bootvolume snapshot: YES, appconsistency: 1"},
        {"bootvolumesnapshot#no|appconsistency#TRUE", 0, 20, "", false, true, ""},
        {"appconsistency#Yes", 0, 20, "", false, true, ""},
        {"appconsistency#on", 0, 20, "", false, true, ""},
        {"appconsistency#off", 0, 20, "", false, false, ""},
        {"appconsistency#2", 0, 20, "", false, false, ""},
        {"appconsistency#", 0, 20, "", false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        log_.clear();
        // A new service for each row, so that no option of the row before carries over.
        ScriptedRctService service(&session_);
        ASSERT_EQ(add(service, item(c.options)), 0) << log_.text();
        EXPECT_EQ(service.getStagingDiskSize(), c.size);
        EXPECT_EQ(service.getStagingDiskOverhead(), c.overhead);
        EXPECT_EQ(service.getStagingDiskMountPoint(), c.mountPoint);
        EXPECT_EQ(service.isBootVolumeSnapshot(), c.bootOnly);
        EXPECT_EQ(service.isAppConsistent(), c.consistent);
        EXPECT_TRUE(logged(c.line)) << log_.text();
        ASSERT_EQ(service.getApplications().size(), 1u);
        const std::shared_ptr<Application> application = service.getApplications().front();
        EXPECT_EQ(application->getName(), kVm);
        EXPECT_EQ(application->getType(), kWriter);
        // The application's path holds the machine's id; the name shown to users is in getName.
        EXPECT_EQ(application->getPath(), kVmId);
        EXPECT_TRUE(application->getVMDetails());
    }
}

// A size or percentage that is no unsigned decimal number, or does not fit, fails the item and the identify step
// with 87, the message naming the option; nothing is sized from it.
TEST_F(RctBackupServiceTest, AStagingOptionThatIsNoNumberOrDoesNotFitFailsWith87)
{
    // The signs, the leading blank and the trailing GB are there because C's strtoull would accept
    // them all. 18446744073709551616 is 2^64, one more than 64 bits hold. 17179869184 is 2^34, and
    // 2^34 GiB is 2^64 bytes, which would wrap to 0. 2147483648 is 2^31, one more than the signed
    // 32-bit overhead holds.
    const struct {
        const char* options;
        const char* option;
    } cases[] = {
        {"stagingdisksize#abc", "stagingdisksize"},
        {"stagingdisksize#-1", "stagingdisksize"},
        {"stagingdisksize#+10", "stagingdisksize"},
        {"stagingdisksize# 10", "stagingdisksize"},
        {"stagingdisksize#10GB", "stagingdisksize"},
        {"stagingdisksize#18446744073709551616", "stagingdisksize"},
        // Fits 64 bits, but its bytes do not.
        {"stagingdisksize#17179869184", "stagingdisksize"},
        {"stagingdiskoverheadallocationpercentage#abc", "stagingdiskoverheadallocationpercentage"},
        {"stagingdiskoverheadallocationpercentage#-1", "stagingdiskoverheadallocationpercentage"},
        {"stagingdiskoverheadallocationpercentage#2147483648", "stagingdiskoverheadallocationpercentage"},
    };
    twoVolumeMachine();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        ScriptedRctService service(&session_);
        EXPECT_EQ(add(service, item(c.options)), RctBackupService::kInvalidParameter);
        EXPECT_NE(service.getErrorMsg().find(std::string("option ") + c.option), std::string::npos)
            << service.getErrorMsg();
        // A refused value leaves both settings at their defaults, 0 for the size and 20 for the
        // overhead.
        EXPECT_EQ(service.getStagingDiskSize(), 0u);
        EXPECT_EQ(service.getStagingDiskOverhead(), 20);
        // The machine is taken, so the job fails here with the option's code, not as an offline application.
        EXPECT_EQ(service.getApplications().size(), 1u);
        // Cleared so that the message checked next has to come from identify and is not left over
        // from add.
        service.clearErrorMsg();
        EXPECT_EQ(identify(service), RctBackupService::kInvalidParameter);
        EXPECT_NE(service.getErrorMsg().find(c.option), std::string::npos) << service.getErrorMsg();
        // identify fails before it makes a volume set, so no staging volume exists for a size that
        // could not be read.
        EXPECT_TRUE(service.getVolumeSets().empty());
    }
}

TEST_F(RctBackupServiceTest, ASecondMachineOnlyWarns)
{
    ScriptedRctService service(&session_);
    ASSERT_EQ(add(service, item("stagingdisksize#10")), 0);
    // The call returns 0, yet nothing of the second item is used: the size stays at 10 GiB instead
    // of 20, and its appconsistency option has no effect either.
    EXPECT_EQ(add(service, item("stagingdisksize#20|appconsistency#yes", kWriter, "vm2")), 0);
    EXPECT_TRUE(logged("RctBackupService::addAppForSnapshot_Impl: Cannot add appname vm2 apptype Microsoft Hyper-V "
                       "VSS Writer because an app has already been added"))
        << log_.text();
    ASSERT_EQ(service.getApplications().size(), 1u);
    EXPECT_EQ(service.getApplications().front()->getName(), kVm);
    EXPECT_EQ(service.getStagingDiskSize(), 10 * kGiB);
    EXPECT_FALSE(service.isAppConsistent());
}

// Needs no fixture, since the three functions under test are static and work on their arguments
// alone.
TEST(RctBackupServiceNames, CheckpointNamesAndFileDescriptions)
{
    // Single digits are padded to two places, and the seconds are dropped, not rounded: 07:09:59
    // gives 07:09.
    platform::SystemTime when;
    when.year = 2024;
    when.month = 3;
    when.day = 5;
    when.hour = 7;
    when.minute = 9;
    when.second = 59;
    EXPECT_EQ(RctBackupService::makeCheckpointName("Job1", "vm1", when), "Talvoro Backup Job1 (vm1, 2024-03-05 07:09)");

    // A name is the agent's when it begins with "Talvoro Backup Job" in any letter case. One
    // letter less, or any text in front, makes it somebody else's. This matters because freeze
    // deletes the checkpoints it recognises as the agent's.
    const struct {
        const char* name;
        bool agents;
    } names[] = {
        {"talvoro backup job 9", true},
        {"Talvoro Backup Job1 (vm1, 2024-03-05 07:09)", true},
        {"TALVORO BACKUP JOB", true},
        {"Talvoro Backup Jo", false},
        {"Talvoro Backup", false},
        {"", false},
        {"My Talvoro Backup Job1", false},
    };
    for (const auto& n : names)
        EXPECT_EQ(RctBackupService::isCheckpointName(n.name), n.agents) << n.name;

    // The description follows the extension with its dot, whatever the letter case. ".avhdx" is
    // kept apart from ".vhdx", and a bare "vhdx" without a dot gets the general description, as an
    // unknown extension does.
    const struct {
        const char* file;
        const char* description;
    } files[] = {
        {"disk.vhdx", "Hyper-V Virtual Hard Disk"},
        {"DISK.VHDX", "Hyper-V Virtual Hard Disk"},
        {"disk_1A2B.avhdx", "Hyper-V Virtual Hard Disk Checkpoint"},
        {"vm.VMRS", "Hyper-V Runtime State File"},
        {"vm.vmcx", "Hyper-V VM Configuration File"},
        {"vm.vmgs", "Hyper-V VM File"},
        {"vhdx", "Hyper-V VM File"},
        {"*", "Hyper-V VM File"},
    };
    for (const auto& f : files)
        EXPECT_EQ(RctBackupService::describeHypervFile(f.file), f.description) << f.file;
}

TEST_F(RctBackupServiceTest, StagingVolumesAreSizedFromTheCurrentDisksPlusTheOverhead)
{
    // This is 2^63 - 1, chosen so that two of them still fit into 64 bits (2^64 - 2) and a third
    // does not.
    const uint64_t huge = UINT64_MAX / 2;
    // Two disks of 40 GiB make 85,899,345,920 bytes; 10 % more is 8,589,934,592, together
    // 94,489,280,512. Only the overhead is rounded to sectors, the sum of the disks is not:
    // 1,000,000,001 + 99,999,744 = 1,099,999,745. In the last row the given 10 GiB replaces the 40
    // GiB of the disk, and the 50 % is not added.
    const struct {
        const char* name;
        const char* options;
        std::vector<std::pair<uint64_t, uint64_t>> disks; // capacity, file size, all on E:
        std::vector<std::string> volumes;                 // "<volume> <staging size>"
        const char* line;
    } cases[] = {
        {"two disks of 40 GiB", "stagingdiskoverheadallocationpercentage#10", {{40 * kGiB, kGiB}, {40 * kGiB, kGiB}},
         {"E:\\ 94489280512"}, "RctBackupService: adding capacity of file E:\\VMs\\d0.vhdx (VHD Max Capacity), "
                               "42,949,672,960 bytes"},
        // The overhead 100,000,000 rounded down to whole sectors: 99,999,744.
        {"an odd sum", "stagingdiskoverheadallocationpercentage#10", {{1000000001, 0}}, {"E:\\ 1099999745"},
         "Successfully initialized backup staging volume E:\\, size 1,099,999,745 bytes"},
        {"a disk without a capacity counts its file", "stagingdiskoverheadallocationpercentage#0",
         {{0, 5 * kGiB}}, {"E:\\ 5368709120"}, "(VHD File Size), 5,368,709,120 bytes"},
        {"a size given is used unchanged", "stagingdisksize#10|stagingdiskoverheadallocationpercentage#50",
         {{40 * kGiB, kGiB}}, {"E:\\ 10737418240"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        // The paths start again at d0.vhdx for each row, so the disks of the row before have to go
        // first.
        hyperv_.disks.clear();
        std::vector<VmBackupFile> files;
        int n = 0;
        for (const auto& [capacity, size] : c.disks) {
            const std::string path = "E:\\VMs\\d" + std::to_string(n++) + ".vhdx";
            files.push_back(file(VmBackupFileKind::currentDisk, path, "E:\\", disk(path, capacity, false, size)));
        }
        machineFiles(files);
        ScriptedRctService service(&session_);
        ASSERT_EQ(add(service, item(c.options)), 0);
        ASSERT_EQ(identify(service), 0) << log_.text();
        EXPECT_EQ(stagingVolumes(service), c.volumes);
        EXPECT_TRUE(logged(c.line)) << log_.text();
        ASSERT_EQ(service.getVolumeSets().size(), 1u);
        // The volume set carries the machine's name as its uuid.
        EXPECT_EQ(service.getVolumeSets().front()->getUuid(), kVm);
    }

    // Disks whose sum, or whose sum with the overhead, passes 64 bits fail with 87 naming what did.
    const struct {
        const char* options;
        std::vector<uint64_t> capacities;
        const char* named;
    } overflows[] = {
        {"stagingdiskoverheadallocationpercentage#200", {huge}, "stagingdiskoverheadallocationpercentage"},
        {"", {huge, huge, huge}, "staging disk size"},
    };
    for (const auto& o : overflows) {
        SCOPED_TRACE(o.options);
        std::vector<VmBackupFile> files;
        // The entries share one path and each still counts; otherwise the three disks of the
        // second row would not pass 64 bits.
        for (uint64_t capacity : o.capacities)
            files.push_back(file(VmBackupFileKind::currentDisk, "E:\\big.vhdx", "E:\\", disk("E:\\big.vhdx", capacity)));
        machineFiles(files);
        ScriptedRctService service(&session_);
        ASSERT_EQ(add(service, item(o.options)), 0);
        EXPECT_EQ(identify(service), RctBackupService::kInvalidParameter);
        EXPECT_NE(service.getErrorMsg().find(o.named), std::string::npos) << service.getErrorMsg();
        EXPECT_TRUE(service.getVolumeSets().empty());
    }
}

TEST_F(RctBackupServiceTest, OneStagingVolumePerVolumeInNameOrder)
{
    // With an overhead of 0 each size is just the capacity of that volume's disk, 40 GiB or
    // 42,949,672,960 bytes.
    twoVolumeMachine();
    ScriptedRctService service(&session_);
    ASSERT_EQ(add(service, item("stagingdiskoverheadallocationpercentage#0")), 0);
    ASSERT_EQ(identify(service), 0) << log_.text();
    EXPECT_EQ(stagingVolumes(service), (std::vector<std::string>{"C:\\ 42949672960", "E:\\ 42949672960"}));
    // Each staging volume names its volume as the backup's "vssvolume" component, then the machine.
    const std::shared_ptr<StagingVolume> first = service.getVolumeSets().front()->getStagingVolumes().front();
    // Checked before the entries are indexed below: the volume comes first and the machine second.
    ASSERT_EQ(first->getProtectableEntities().size(), 2u);
    auto component = std::dynamic_pointer_cast<PhysicalComponent>(first->getProtectableEntities()[0]);
    ASSERT_TRUE(component);
    EXPECT_EQ(component->getType(), "vssvolume");
    EXPECT_EQ(component->getDescription(), "Volume uuid");
    EXPECT_EQ(component->getFilesetDesc()->getFullPath(), "C:\\");
    EXPECT_EQ(first->getProtectableEntities()[1]->getName(), kVm);
    // identify asks for the files once, with mode=1; the listing from the checkpoint, mode=2,
    // comes with freeze.
    EXPECT_EQ(journal_.callsStartingWith("getFilesToBackup"),
              (std::vector<std::string>{std::string("getFilesToBackup ") + kVmId + " mode=1"}));
}

// With only boot volumes asked for, a volume of non-boot disks alone gets no staging volume; one that also holds
// the configuration keeps its own, sized by its boot disks.
TEST_F(RctBackupServiceTest, BootVolumeSnapshotKeepsVolumesWithABootDiskOrTheConfiguration)
{
    auto boot = disk("C:\\VMs\\boot.vhdx", 40 * kGiB, true);
    // C: holds the configuration, the 40 GiB boot disk and a 20 GiB disk that is not a boot disk.
    // The last one is left out of the size: 40 GiB plus 20 % is 48 GiB, or 51,539,607,552 bytes,
    // where all of C: would give 72 GiB.
    machineFiles({file(VmBackupFileKind::configuration, "C:\\VMs\\vm1.vmcx", "C:\\"),
                  file(VmBackupFileKind::currentDisk, "C:\\VMs\\boot.vhdx", "C:\\", boot),
                  file(VmBackupFileKind::currentDisk, "C:\\VMs\\scratch.vhdx", "C:\\",
                       disk("C:\\VMs\\scratch.vhdx", 20 * kGiB)),
                  file(VmBackupFileKind::currentDisk, "E:\\VMs\\data.vhdx", "E:\\", disk("E:\\VMs\\data.vhdx", kGiB))});
    ScriptedRctService service(&session_);
    ASSERT_EQ(add(service, item("bootvolumesnapshot#YES")), 0);
    ASSERT_EQ(identify(service), 0) << log_.text();
    // 40 GiB and 20 % of it.
    EXPECT_EQ(stagingVolumes(service), (std::vector<std::string>{"C:\\ 51539607552"}));
    EXPECT_TRUE(logged("Skipping E:\\ because it only contains non-boot volume disks")) << log_.text();
}

TEST_F(RctBackupServiceTest, FreezeReplacesTheAgentsOldCheckpointsWithAProductionCheckpoint)
{
    // One name the agent recognises despite its small letters, one that is a letter too short, and
    // one that a user might give. Only the first may be deleted.
    hyperv_.addCheckpoint(kVmId, "talvoro backup job7 (vm1, 2020-01-01 00:00)");
    hyperv_.addCheckpoint(kVmId, "Talvoro Backup Jo");
    hyperv_.addCheckpoint(kVmId, "Before the upgrade");
    ScriptedRctService service(&session_);
    frozen(service, "appconsistency#yes");

    const std::vector<std::string> names = hyperv_.checkpointNames(kVmId);
    // The names are indexed below, so a wrong count has to end the test here. The two foreign
    // checkpoints keep their order and the new one is last.
    ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
    EXPECT_EQ(names[0], "Talvoro Backup Jo");
    EXPECT_EQ(names[1], "Before the upgrade");
    // The time of the run isn't known, so only its form is checked. The job name goes into the
    // pattern as it is and must hold no character that is special in a regular expression.
    EXPECT_TRUE(std::regex_match(names[2], std::regex("Talvoro Backup " + session_.getJobName() +
                                                      " \\(vm1, \\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}\\)")))
        << names[2];
    EXPECT_EQ(checkpointName(service), names[2]);
    // One request was made, under the same name, and the option appconsistency#yes turned into
    // consistent=1.
    EXPECT_EQ(hyperv_.snapshotRequests, (std::vector<std::string>{names[2] + " consistent=1"}));
    EXPECT_TRUE(logged("Deleting old Talvoro checkpoint talvoro backup job7 (vm1, 2020-01-01 00:00)"));
    EXPECT_TRUE(logged(std::string("Creating application consistent Production Checkpoint for Hyper-V VM vm1 (") +
                       kVmId + ")"));
    EXPECT_TRUE(logged("Successfully created application consistent Production Checkpoint")) << log_.text();
    // The files were listed again from the checkpoint.
    EXPECT_EQ(journal_.callsStartingWith("getFilesToBackup"),
              (std::vector<std::string>{std::string("getFilesToBackup ") + kVmId + " mode=1",
                                        std::string("getFilesToBackup ") + kVmId + " mode=2"}));

    // The machine's disks are its current disks, and its one logical component lists every file.
    const std::shared_ptr<Application> application = service.getApplication();
    // Two disks for three files: the configuration file is part of the backup but is not a virtual
    // disk.
    ASSERT_EQ(application->getVirtualDisksRef().size(), 2u);
    EXPECT_EQ(application->getVirtualDisksRef()[0]->fileName, "C:\\VMs\\vm1\\boot.vhdx");
    ASSERT_EQ(application->getLogicalComponents().size(), 1u);
    const std::shared_ptr<LogicalComponent> logical = application->getLogicalComponents().front();
    EXPECT_EQ(logical->getName(), kVm);
    EXPECT_EQ(logical->getType(), kWriter);
    // Each component is flattened to name|type|folder|spec, so a mismatch prints the whole list.
    // The folder ends in a backslash and the spec is the bare file name.
    std::vector<std::string> parts;
    for (const auto& part : logical->getPhysicalComponents())
        parts.push_back(part->getName() + "|" + part->getType() + "|" + part->getFilesetDesc()->getFullPath() + "|" +
                        part->getFilesetDesc()->getSpec());
    EXPECT_EQ(parts, (std::vector<std::string>{
                         "vm1.vmcx|Hyper-V VM Configuration File|C:\\VMs\\vm1\\|vm1.vmcx",
                         "boot.vhdx|Hyper-V Virtual Hard Disk|C:\\VMs\\vm1\\|boot.vhdx",
                         "data.vhdx|Hyper-V Virtual Hard Disk|E:\\VMs\\vm1\\|data.vhdx",
                     }));
}

TEST_F(RctBackupServiceTest, ACrashConsistentCheckpointWithoutTheOption)
{
    ScriptedRctService service(&session_);
    frozen(service);
    ASSERT_EQ(hyperv_.snapshotRequests.size(), 1u);
    // The request begins with the checkpoint's name, which contains the time, so only the flag
    // after it is looked for.
    EXPECT_NE(hyperv_.snapshotRequests[0].find("consistent=0"), std::string::npos);
    EXPECT_TRUE(logged("Creating crash consistent Production Checkpoint")) << log_.text();
}

TEST_F(RctBackupServiceTest, FreezeFailures)
{
    twoVolumeMachine();
    {
        SCOPED_TRACE("the checkpoint job fails");
        // The failure is tied to the exact text of the journalled call. It is lifted again with
        // the code 0 at the end of this block, because the blocks after it use the same journal.
        journal_.failWith(std::string("createSnapshot ") + kVmId + " consistent=0", 32768);
        ScriptedRctService service(&session_);
        ASSERT_EQ(add(service, item()), 0);
        ASSERT_EQ(identify(service), 0);
        EXPECT_EQ(service.freezeApplications_Impl(result_), RctBackupService::kCheckpointFailed);
        EXPECT_EQ(service.getErrorMsg(), "Error code 32768; The checkpoint operation failed");
        // No checkpoint came of the request, so the service holds none that a clean-up would have
        // to delete.
        EXPECT_FALSE(service.getCheckpoint());
        journal_.failWith(std::string("createSnapshot ") + kVmId + " consistent=0", 0);
    }
    {
        SCOPED_TRACE("the machine went");
        ScriptedRctService service(&session_);
        ASSERT_EQ(add(service, item()), 0);
        ASSERT_EQ(identify(service), 0);
        // A copy is kept and put back at the end, since the blocks that follow need the machine
        // again.
        auto machine = hyperv_.machines[kVm];
        hyperv_.machines.clear();
        EXPECT_EQ(service.freezeApplications_Impl(result_), RctBackupService::kVmNotFound);
        hyperv_.machines[kVm] = machine;
    }
    {
        SCOPED_TRACE("a disk was added on a new volume between identify and freeze");
        ScriptedRctService service(&session_);
        ASSERT_EQ(add(service, item()), 0);
        ASSERT_EQ(identify(service), 0);
        // The extra disk goes only into the list read from the checkpoint. identify saw C: and E:,
        // and freeze then finds F: as well. The reference is into the shared host, so the entry is
        // popped again further down.
        std::vector<VmBackupFile>& fromCheckpoint = hyperv_.backupFiles[kVmId][kVmBackupFromCheckpoint];
        fromCheckpoint.push_back(
            file(VmBackupFileKind::currentDisk, "F:\\new.vhdx", "F:\\", disk("F:\\new.vhdx", kGiB)));
        // The staging volumes were fixed by identify, and a new volume would have nowhere to go;
        // freeze fails instead of leaving the disk out.
        EXPECT_EQ(service.freezeApplications_Impl(result_), RctBackupService::kFileListUnavailable);
        EXPECT_TRUE(logged("populateFileList: List of volumes changed between identify and sync: {C:\\, E:\\} vs. "
                           "{C:\\, E:\\, F:\\}"))
            << log_.text();
        fromCheckpoint.pop_back();
        // The checkpoint it made goes with the failed job's clean-up, not with a later job.
        ASSERT_TRUE(service.getCheckpoint());
        // The files are compared after the checkpoint was made, so the failed freeze leaves one
        // behind for the clean-up.
        EXPECT_EQ(hyperv_.checkpointNames(kVmId).size(), 1u);
        EXPECT_EQ(service.cleanupPostSnapshot_Impl(result_, 1), 0);
        EXPECT_TRUE(hyperv_.checkpointNames(kVmId).empty());
    }
    {
        SCOPED_TRACE("the files of the checkpoint cannot be listed");
        // Only the listing from the checkpoint fails. identify lists with mode=1 and still
        // succeeds, so the error comes up after the checkpoint exists, and the clean-up has to
        // remove it.
        journal_.failWith(std::string("getFilesToBackup ") + kVmId + " mode=2", 1);
        ScriptedRctService service(&session_);
        ASSERT_EQ(add(service, item()), 0);
        ASSERT_EQ(identify(service), 0);
        EXPECT_EQ(service.freezeApplications_Impl(result_), RctBackupService::kFileListUnavailable);
        journal_.failWith(std::string("getFilesToBackup ") + kVmId + " mode=2", 0);
        EXPECT_EQ(service.cleanupPostSnapshot_Impl(result_, 1), 0);
        EXPECT_TRUE(hyperv_.checkpointNames(kVmId).empty());
    }
}

// A job that ends between the freeze and the copy (its link dropped, say) leaves no checkpoint on the machine: the
// service deletes it as its thread ends.
TEST_F(RctBackupServiceTest, ACheckpointNeverCopiedGoesWithTheService)
{
    ScriptedRctService service(&session_);
    frozen(service);
    ASSERT_EQ(hyperv_.checkpointNames(kVmId).size(), 1u);
    // Starts the service's own thread; the deletion checked below happens there and not in a step
    // that the test calls.
    ASSERT_EQ(service.start(), 0);
    // Waits in steps of 1 ms for at most some 5 seconds, so a service that never gets to run can't
    // hang the test. The wait for the end below has a limit of about 10 seconds.
    for (int i = 0; i < 5000 && !service.isRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    service.stop();
    for (int i = 0; i < 10000 && !service.isClosed(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The thread deletes the checkpoint while it ends, so the host may be looked at only once the
    // service is closed; before that the two would race.
    ASSERT_TRUE(service.isClosed());
    EXPECT_TRUE(hyperv_.checkpointNames(kVmId).empty());
    // Nothing was copied, so the checkpoint must not have been turned into a reference point on
    // its way out.
    EXPECT_TRUE(hyperv_.referencePointNames(kVmId).empty());
    EXPECT_TRUE(logged("RctBackupService: Deleting Hyper-V checkpoint")) << log_.text();
}

TEST_F(RctBackupServiceTest, StepsWithoutAMachineFailWith5514)
{
    ScriptedRctService service(&session_);
    // Nothing was added, and each of the three steps finds this out for itself instead of relying
    // on the one before.
    EXPECT_EQ(identify(service), RctBackupService::kVmNotFound);
    EXPECT_EQ(service.freezeApplications_Impl(result_), RctBackupService::kVmNotFound);
    EXPECT_EQ(service.syncStagingVolumes_Impl(result_), RctBackupService::kVmNotFound);
    // A machine taken but gone from the host.
    hyperv_.machines.clear();
    ScriptedRctService gone(&session_);
    // add succeeds although the host no longer has the machine; identify is the first step to
    // notice.
    ASSERT_EQ(add(gone, item()), 0);
    EXPECT_EQ(identify(gone), RctBackupService::kVmNotFound);
    EXPECT_TRUE(hyperv_.checkpointNames(kVmId).empty());
}

TEST_F(RctBackupServiceTest, ABackupTurnsTheCheckpointIntoTheNextJobsReferencePoint)
{
    // One point with the agent's kind of name and one of another owner; the first is to be
    // replaced and the second left alone.
    hyperv_.addReferencePoint(kVmId, "Talvoro Backup Job0 (vm1, 2020-01-01 00:00)");
    hyperv_.addReferencePoint(kVmId, "Replica point");
    // The on-disk sizes of the machine's files count as the application's.
    uint64_t allocated = 0;
    for (const auto& [path, size] : std::vector<std::pair<std::string, size_t>>{
             {"C:\\VMs\\vm1\\vm1.vmcx", 3000}, {"C:\\VMs\\vm1\\boot.vhdx", 70000}, {"E:\\VMs\\vm1\\data.vhdx", 9000}})
        allocated += hostFile(path, size);
    // A file system that reports no blocks would make the comparisons of the statistics below hold
    // for 0 and prove nothing.
    ASSERT_GT(allocated, 0u);
    // The first file belongs to the machine and the second does not, so only the first may be
    // taken out of tracking.
    tracking_.tracked = {L"E:\\VMs\\vm1\\data.vhdx", L"E:\\other.vhdx"};

    ScriptedRctService service(&session_);
    twoVolumeMachine();
    ASSERT_EQ(add(service, item()), 0);
    ASSERT_EQ(identify(service), 0) << log_.text();
    // Comes after identify, which makes the staging volumes that carry the identifiers.
    applianceChangeId(service, "Microsoft:old,vm");
    ASSERT_EQ(service.prepareApplications_Impl(result_), 0);
    ASSERT_EQ(service.freezeApplications_Impl(result_), 0) << log_.text();
    // Noted before the copy, because the copy turns the checkpoint into a reference point of the
    // same name.
    const std::string checkpoint = checkpointName(service);

    // Each script plays the polls of one syncer, in the order of the volumes, C: and then E:. The
    // first reports itself running once and then finished, while the second is finished at its
    // first poll, so the two end at different times.
    auto c = std::make_shared<SyncerScript>();
    c->polls = {running(50, 1000, 2), finished(4000, 4)};
    c->bytesCopied = 4000;
    auto e = std::make_shared<SyncerScript>();
    e->polls = {finished(600, 1)};
    e->bytesCopied = 600;
    service.scripts = {c, e};
    ASSERT_EQ(service.syncStagingVolumes_Impl(result_), 0) << log_.text();

    // Each volume's files went to its own copy, reading the live volume from the reference the appliance gave.
    ASSERT_EQ(service.made.size(), 2u);
    // The files are split by volume and keep the order of the machine's list, with the
    // configuration in front of the disk.
    EXPECT_EQ(c->files, (std::vector<std::string>{"C:\\VMs\\vm1\\vm1.vmcx", "C:\\VMs\\vm1\\boot.vhdx"}));
    EXPECT_EQ(e->files, (std::vector<std::string>{"E:\\VMs\\vm1\\data.vhdx"}));
    for (const auto& script : service.made) {
        // Both syncers get the same identifier, since the change reference belongs to the machine
        // and not to a volume.
        EXPECT_EQ(script->rctIds, "Microsoft:old,vm");
        EXPECT_TRUE(script->useRct);
        EXPECT_TRUE(script->lowSplash);
        EXPECT_FALSE(script->mountSnapshot);
        EXPECT_TRUE(script->waited);
        EXPECT_FALSE(script->stopRequested);
    }
    EXPECT_EQ(result_.getProgress(), 100);

    // The checkpoint is now the one reference point of the agent's; another's stays.
    EXPECT_TRUE(hyperv_.checkpointNames(kVmId).empty());
    // The new point is last, after the one that was kept, and has taken over the checkpoint's
    // name.
    EXPECT_EQ(hyperv_.referencePointNames(kVmId), (std::vector<std::string>{"Replica point", checkpoint}));
    // The expected identifier is built from the settings path of the newest reference point. What
    // follows its first comma is the machine's id. It replaces the appliance's old value on both
    // staging disks, so the next job starts from this point.
    const std::string id = VhdUtils::makeReferencePointId(hyperv_.referencePoints[kVmId].back()->settingsPath);
    EXPECT_EQ(id.substr(id.find(',')), std::string(",") + kVmId);
    EXPECT_EQ(changeIds(service), (std::vector<std::string>{id, id}));
    EXPECT_TRUE(logged("VM checkpoint was successfully converted into a ReferencePoint: " + checkpoint));
    EXPECT_TRUE(logged("   DiskId: C:\\VMs\\vm1\\boot.vhdx  RCT ID: rct-1")) << log_.text();
    EXPECT_TRUE(logged("Deleting old Talvoro Reference Point Talvoro Backup Job0 (vm1, 2020-01-01 00:00)"));

    // The machine's tracked file is tracked no more, here and on the cluster's other nodes.
    EXPECT_EQ(tracking_.stopped, (std::vector<std::wstring>{L"E:\\VMs\\vm1\\data.vhdx"}));
    // The other nodes are told in a single call, and it names the machine's file but not
    // E:\other.vhdx.
    ASSERT_EQ(cluster_.callsNamed("stopTracking").size(), 1u);
    EXPECT_EQ(cluster_.callsNamed("stopTracking")[0].files, (std::vector<std::string>{"E:\\VMs\\vm1\\data.vhdx"}));

    const uint64_t* stats = service.getStatistics();
    // The bytes copied by both syncers, 4000 + 600.
    EXPECT_EQ(stats[16], 4600u);
    // The four size figures all hold the space the three files take on disk, as hostFile measured
    // it, and not the capacities of the virtual disks.
    EXPECT_EQ(stats[RctBackupService::kStatApplicationReservedSize], allocated);
    EXPECT_EQ(stats[RctBackupService::kStatApplicationSize], allocated);
    EXPECT_EQ(stats[RctBackupService::kStatDeviceSize], allocated);
    EXPECT_EQ(stats[RctBackupService::kStatAllocatedDeviceSize], allocated);
}

TEST_F(RctBackupServiceTest, AFailingSyncerStopsTheOtherAndTheCheckpointGoes)
{
    hyperv_.addReferencePoint(kVmId, "Talvoro Backup Job0 (vm1, 2020-01-01 00:00)");
    ScriptedRctService service(&session_);
    frozen(service);
    applianceChangeId(service, "given");
    auto c = std::make_shared<SyncerScript>();
    // Has no finishing poll, so this copy can end only by being stopped.
    c->polls = {running(10)};
    c->bytesCopied = 300;
    auto e = std::make_shared<SyncerScript>();
    // The failure shows at the second poll; its code becomes the result of the whole step, and its
    // text the service's message.
    e->polls = {running(20), failed(112, "There is not enough space on the disk")};
    service.scripts = {c, e};
    EXPECT_EQ(service.syncStagingVolumes_Impl(result_), 112);
    EXPECT_TRUE(c->stopRequested);
    // Waiting for the stopped syncer matters as much as stopping it: the checkpoint it may still
    // read from is deleted afterwards.
    EXPECT_TRUE(c->waited);
    EXPECT_TRUE(e->waited);
    EXPECT_EQ(service.getErrorMsg(), "There is not enough space on the disk");
    // The time is that of the test's clock, which the polling moves on; no seconds really pass.
    EXPECT_EQ(clock_.elapsedMs(), 2000);
    // Nothing was converted: no checkpoint left, the old point and the identifiers as they were.
    EXPECT_TRUE(hyperv_.checkpointNames(kVmId).empty());
    EXPECT_EQ(hyperv_.referencePointNames(kVmId),
              (std::vector<std::string>{"Talvoro Backup Job0 (vm1, 2020-01-01 00:00)"}));
    EXPECT_EQ(changeIds(service), (std::vector<std::string>{"given", "given"}));
    EXPECT_TRUE(logged("RctBackupService::backupComplete: Deleting Hyper-V checkpoint")) << log_.text();
    // The figures of the copies that ran are still counted.
    EXPECT_EQ(service.getStatistics()[16], 300u);
    // The clean-up after the failure does not touch it again.
    journal_.clear();
    EXPECT_EQ(service.cleanupPostSnapshot_Impl(result_, 1), 0);
    // The journal was emptied just before the clean-up, so a deletion found here could come from
    // nowhere else.
    EXPECT_TRUE(journal_.callsStartingWith("deleteSnapshot").empty());
}

TEST_F(RctBackupServiceTest, ACancelOrTheEndOfTheJobStopsTheCopy)
{
    // The two ways to end a copy from outside have their own codes and log lines, but the same
    // effect on the syncers and the checkpoint.
    const struct {
        const char* name;
        bool cancel;
        int code;
        const char* line;
    } cases[] = {
        {"cancel", true, RctBackupService::kJobCancelled, "RctBackupService::syncStagingVolumes_Impl: cancel requested"},
        {"job end", false, RctBackupService::kJobTerminated,
         "VssBackupService::syncStagingVolumes_Impl - Inside while loop, job has terminated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own session, as a cancel or job end set on a shared one would reach
        // into the next case.
        EngineSession session;
        session.setJobName(std::string("Stop") + c.name);
        ScriptedRctService service(&session);
        // The host is shared between the cases, so it is emptied to let each begin without a
        // checkpoint.
        hyperv_.checkpoints.clear();
        frozen(service);
        auto script = std::make_shared<SyncerScript>();
        script->polls = {running(5)};
        service.scripts = {script};
        // Set only after the freeze has succeeded, so the stop is first met by the copy.
        if (c.cancel)
            session.setCancelled();
        else
            session.messenger.setJobEnd(true);
        EXPECT_EQ(service.syncStagingVolumes_Impl(result_), c.code);
        EXPECT_TRUE(logged(c.line)) << log_.text();
        // Covers both syncers, also the one that was given no script.
        for (const auto& made : service.made)
            EXPECT_TRUE(made->stopRequested);
        EXPECT_TRUE(hyperv_.checkpointNames(kVmId).empty());
    }
}

TEST_F(RctBackupServiceTest, LowSplashUnlessTheJobTurnsItOff)
{
    // The switch is looked for inside the text of connectoroptions, so it also works behind
    // another one, as the last row shows; an unrelated switch leaves low splash on.
    const struct {
        const char* policy;
        bool lowSplash;
    } cases[] = {
        {"", true},
        {"connectoroptions#--chkdsk=off", true},
        {"connectoroptions#--disable-low-splash", false},
        {"connectoroptions#--chkdsk=off --disable-low-splash", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.policy);
        hyperv_.checkpoints.clear();
        ScriptedRctService service(&session_);
        // The policy is set before the steps run, well ahead of the copy that hands the choice to
        // the syncers.
        service.setPolicyOptions(c.policy);
        frozen(service);
        ASSERT_EQ(service.syncStagingVolumes_Impl(result_), 0);
        ASSERT_EQ(service.made.size(), 2u);
        for (const auto& made : service.made) {
            EXPECT_EQ(made->lowSplash, c.lowSplash);
            // A staging disk without a change identifier still gets the option, without a reference.
            EXPECT_TRUE(made->useRct);
            EXPECT_EQ(made->rctIds, "");
        }
    }
}

// A failed conversion does not fail the backup: the identifiers that came with the staging disks stay, and no
// reference point is destroyed.
TEST_F(RctBackupServiceTest, AFailedConversionKeepsTheBackup)
{
    hyperv_.addReferencePoint(kVmId, "Talvoro Backup Job0 (vm1, 2020-01-01 00:00)");
    ScriptedRctService service(&session_);
    frozen(service);
    applianceChangeId(service, "given");
    // The failing call contains the checkpoint's name, which is not known until the freeze has
    // made it, so the failure can't be set up earlier.
    journal_.failWith(std::string("convertToReferencePoint ") + kVmId + " " + checkpointName(service), 1);
    // The data is already on the staging disks when the conversion is tried, so its failure is
    // logged and the step still returns 0.
    EXPECT_EQ(service.syncStagingVolumes_Impl(result_), 0);
    EXPECT_EQ(changeIds(service), (std::vector<std::string>{"given", "given"}));
    // Old points are removed only after a conversion that worked; otherwise the machine would be
    // left with neither the old nor a new one.
    EXPECT_EQ(hyperv_.referencePointNames(kVmId),
              (std::vector<std::string>{"Talvoro Backup Job0 (vm1, 2020-01-01 00:00)"}));
    EXPECT_TRUE(logged("RctBackupService::backupComplete: Failed to convert Hyper-V checkpoint")) << log_.text();
    // The checkpoint stays for the next job's freeze, which deletes it; the service's end leaves it too.
    EXPECT_EQ(hyperv_.checkpointNames(kVmId).size(), 1u);
    EXPECT_EQ(service.cleanupPostSnapshot_Impl(result_, 1), 0);
    EXPECT_EQ(hyperv_.checkpointNames(kVmId).size(), 1u);
}

TEST_F(RctBackupServiceTest, CopyFailuresBeforeAnySyncerRuns)
{
    {
        SCOPED_TRACE("no volume set");
        ScriptedRctService service(&session_);
        ASSERT_EQ(add(service, item()), 0);
        // identify was skipped, so there are no staging volumes. The step returns 1 before it
        // makes a syncer.
        EXPECT_EQ(service.syncStagingVolumes_Impl(result_), 1);
        EXPECT_TRUE(service.made.empty());
    }
    {
        SCOPED_TRACE("a syncer that cannot start");
        hyperv_.checkpoints.clear();
        ScriptedRctService service(&session_);
        frozen(service);
        auto c = std::make_shared<SyncerScript>();
        auto e = std::make_shared<SyncerScript>();
        // The second syncer fails to open when the first is already under way, so the first has to
        // be stopped and waited for.
        e->openResult = 12;
        service.scripts = {c, e};
        EXPECT_EQ(service.syncStagingVolumes_Impl(result_), 12);
        EXPECT_TRUE(logged("Failed syncing volumes, err 12")) << log_.text();
        EXPECT_TRUE(c->stopRequested);
        EXPECT_TRUE(c->waited);
        // Polling begins only when all the syncers are open, so the first one was never asked for
        // its progress.
        EXPECT_EQ(c->polled, 0u);
        EXPECT_TRUE(hyperv_.checkpointNames(kVmId).empty());
    }
}

} // namespace

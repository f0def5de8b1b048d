/*
 * Checks how a machine in a mounted backup gets its description and its disks' real paths.
 * populateVmConfiguration reads an XML configuration or, for a .vmcx file or a configuration
 * outside the map, the description of the thread's job. The fixture supplies a temporary drive
 * tree, a map from protected folders to mounted ones and a session with the job's name. Paths are
 * rewritten by findMountedFile; a disk is accepted only if it exists and it and its parents, links
 * followed, stay below the mounted copy. Results go into the caller's path, disks and machine
 * record.
 */
#include "hostagents/platform/path_mapping.h"
#include "hostagents/zurozira/constants/hyperv_wmi_names.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/hyperv/hyperv_management_service.h"
#include "hostagents/zurozira/model/records/virtual_disk.h"
#include "hostagents/zurozira/model/records/virtual_machine.h"
#include "hostagents/zurozira/session/session_context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A device group's name: "_", a GUID, "_" (38 characters).
const std::string kIdeGroup = "_83F8638B-8DCA-4152-9EDA-2CA8B33039B4_";
// Unlike the IDE group, this one is given a ChannelInstanceGuid in legacyConfig, and that text is
// expected back as the disk's controllerIdentifier.
const std::string kScsiGroup = "_0A1B2C3D-0000-1111-2222-333344445555_";

// A disk as the caller knows it, with nothing but the protected host's path.
// populateVmConfiguration looks it up by that path, fills in the controller fields and replaces
// the path with the mounted one.
std::shared_ptr<VirtualDisk> diskOf(const std::string& file)
{
    auto disk = std::make_shared<VirtualDisk>();
    disk->fileName = file;
    return disk;
}

// The slot becomes part of the element's name: slot "3" gives drive3, and the disk's expected
// diskId is "3". The type decides whether the drive counts as a disk; VHD does, ISO does not. The
// path is inserted without XML escaping.
std::string drive(const std::string& slot, const std::string& path, const std::string& type)
{
    return "<drive" + slot + "><pathname type=\"string\">" + path + "</pathname><type type=\"string\">" + type +
           "</type></drive" + slot + ">";
}

// The backup of a machine mounted on this host: the protected host's C:\VMs\ is mounted at C:\Mnt\VMs\, and the
// calling thread works for job "Job_1", whose description is C:\Program Files\Talvoro\tmpdata\Job_1\vm_device_blob.
class VmConfigFromBackupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        InstallationPaths* paths = InstallationPaths::instance();
        // The object is shared by the whole process, so the old value is kept here and put back in
        // TearDown.
        savedTmpData_ = paths->tmpDataDir;
        paths->tmpDataDir = "C:\\Program Files\\Talvoro\\tmpdata";
        session_.setJobName("Job_1");
        SessionContext::setCurrent(&session_);
        // Key and value both end in a backslash. The match therefore stops at a folder boundary
        // and the rest can be appended directly: C:\VMs\a.vhdx becomes C:\Mnt\VMs\a.vhdx.
        map_ = {{"C:\\VMs\\", "C:\\Mnt\\VMs\\"}};
        // The controller names depend on the namespace the service uses, so the expected ones are
        // chosen by asking the service, and the tests hold for both.
        ide_ = service_.usesV2Namespace() ? HyperVWmiNames::kV2EmulatedIdeController
                                          : HyperVWmiNames::kV1EmulatedIdeController;
        scsi_ = service_.usesV2Namespace() ? HyperVWmiNames::kV2SyntheticScsiController
                                           : HyperVWmiNames::kV1SyntheticScsiController;
    }
    void TearDown() override
    {
        // session_ is destroyed with the fixture; without this the thread's current session would
        // be a dangling pointer.
        SessionContext::setCurrent(nullptr);
        InstallationPaths::instance()->tmpDataDir = savedTmpData_;
    }

    // Takes a Windows path, resolves it below the temporary root and creates the folders on the
    // way. The stream is closed at the end of its statement, so the service can read the file
    // right after the call.
    static void write(const std::string& windowsPath, const std::string& content)
    {
        const fs::path file = platform::hostPath(windowsPath);
        fs::create_directories(file.parent_path());
        std::ofstream(file) << content;
    }
    // Files of the mounted copy: a disk is taken only when it is there.
    static void mountedFiles(const std::vector<std::string>& windowsPaths)
    {
        // The content is no disk image, and disks made this way are still expected to be accepted:
        // what counts here is that the file exists and where it lies.
        for (const std::string& path : windowsPaths)
            write(path, "disk");
    }
    // Holds the job name from SetUp as a folder. A test that changes the session's job moves where
    // the service looks, but not this path.
    static std::string blobPath() { return "C:\\Program Files\\Talvoro\\tmpdata\\Job_1\\vm_device_blob"; }
    // Searches everything captured since the fixture was built or log_ was last cleared; a test
    // that ties a message to one case has to clear it first.
    bool logged(const std::string& text) { return log_.text().find(text) != std::string::npos; }

    // An older configuration with an IDE disk, an ISO drive, a SCSI disk and groups of the wrong length.
    static std::string legacyConfig(const std::string& globalSettings = "")
    {
        // globalSettings goes in first, as raw XML. The two decoy groups miss the length of 38:
        // one GUID lacks its last digit, the other has one too many. The names of the nested
        // elements carry the numbers: controller1 and drive0 make boot.vhdx disk 0 of controller
        // 1, controller0 and drive3 make data.vhdx disk 3 of controller 0.
        return "<configuration>" + globalSettings +
               "<properties><name type=\"string\">web01</name></properties>"
               "<_83F8638B-8DCA-4152-9EDA-2CA8B33039B_>" +
               drive("0", "C:\\VMs\\short.vhdx", "VHD") +
               "</_83F8638B-8DCA-4152-9EDA-2CA8B33039B_>"
               "<_83F8638B-8DCA-4152-9EDA-2CA8B33039B4A_><controller0>" +
               drive("0", "C:\\VMs\\long.vhdx", "VHD") + "</controller0></_83F8638B-8DCA-4152-9EDA-2CA8B33039B4A_><" +
               kIdeGroup + "><controller1>" + drive("0", "C:\\VMs\\Web\\boot.vhdx", "VHD") +
               drive("1", "C:\\VMs\\tools.iso", "ISO") + "<drive2><pathname>C:\\VMs\\untyped.vhdx</pathname></drive2>" +
               "</controller1></" + kIdeGroup + "><" + kScsiGroup +
               "><ChannelInstanceGuid type=\"string\">SCSI-GUID-1</ChannelInstanceGuid><controller0>" +
               drive("3", "C:\\VMs\\data.vhdx", "VHD") + "</controller0></" + kScsiGroup + "></configuration>";
    }

    // Members are built in this order and destroyed in reverse, so the temporary root is there
    // before the service exists and goes away last.
    core_testing::TempPlatformRoot root_{"vmconfig"};
    core_testing::LogCapture log_;
    SessionContext session_;
    HypervManagementService service_;
    PathMap map_;
    std::string savedTmpData_;
    std::string ide_;
    std::string scsi_;
};

// Only text is mapped here. No file is written and success is still expected, so finding a mount
// says nothing about whether the file exists.
TEST_F(VmConfigFromBackupTest, LongestKeyRewritesThePathKeepingTheRest)
{
    // The second key lies below the first, so c:\vms\web\disk.vhdx matches both; the longer one
    // wins and gives M:\b\disk.vhdx, not M:\a\web\disk.vhdx. The two E: keys differ only in case
    // and both match, as case is ignored. VMS sorts before vms, so P: is taken.
    const PathMap map = {{"C:\\VMs\\", "M:\\a\\"}, {"C:\\VMs\\Web\\", "M:\\b\\"}, {"D:\\", "N:\\"},
                         {"E:\\VMS\\", "P:\\"}, {"E:\\vms\\", "Q:\\"}};
    const struct {
        // The path is input and output at once: with 0 it has been rewritten, with -1 it must come
        // back letter for letter.
        const char* path;
        int code;
        const char* result;
    } cases[] = {
        {"c:\\vms\\web\\disk.vhdx", 0, "M:\\b\\disk.vhdx"},
        {"C:\\VMs\\Other\\Disk.VHDX", 0, "M:\\a\\Other\\Disk.VHDX"},
        {"c:\\vmsx\\disk.vhdx", -1, "c:\\vmsx\\disk.vhdx"},
        {"F:\\VMs\\disk.vhdx", -1, "F:\\VMs\\disk.vhdx"},
        // Keys of equal length: the first in key order.
        {"e:\\Vms\\a.vhdx", 0, "P:\\a.vhdx"},
        // Nothing may climb out of the mounted copy, whatever it would come to.
        {"C:\\VMs\\vm1\\..\\..\\..\\..\\..\\secret\\host.vhdx", -1,
         "C:\\VMs\\vm1\\..\\..\\..\\..\\..\\secret\\host.vhdx"},
        {"D:\\..", -1, "D:\\.."},
        {"D:\\a/../../b.vhdx", -1, "D:\\a/../../b.vhdx"},
        {"C:\\VMs\\Web\\..\\disk.vhdx", -1, "C:\\VMs\\Web\\..\\disk.vhdx"},
        {"D:\\..disk\\a..vhdx", 0, "N:\\..disk\\a..vhdx"},
    };
    // Only a whole component of two dots is refused, and both slashes separate components.
    // D:\..disk\a..vhdx therefore passes, while C:\VMs\Web\..\disk.vhdx fails although it would
    // end inside C:\VMs.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string path = c.path;
        EXPECT_EQ(HypervManagementService::findMountedFile(&map, path), c.code);
        EXPECT_EQ(path, c.result);
    }
    // Having no map at all is handled like having no matching key.
    std::string path = "C:\\VMs\\a.vhdx";
    EXPECT_EQ(HypervManagementService::findMountedFile(nullptr, path), -1);
    EXPECT_EQ(path, "C:\\VMs\\a.vhdx");
}

TEST_F(VmConfigFromBackupTest, NewerConfigurationIsReadFromTheDescription)
{
    // Several values here are written to show that they are not taken over: the boot flags, the
    // port name and the dynamic memory flag. The checks below rely on their being present.
    write(blobPath(),
          "<?xml version=\"1.0\"?><vm_device_blob><virtualMachine uniqueid=\"u\" generation=\"2\" "
          "secure_boot_enabled=\"yes\"><vmvolumes>"
          "<vmvolume filename=\"C:\\VMs\\a.vhdx\" isbootvmdk=\"yes\" controllertype=\"IDE\" controllerid=\"0\" "
          "controlleridentifier=\"G1\" diskid=\"2\"/>"
          "<vmvolume filename=\"C:\\VMs\\b.vhdx\" isbootvmdk=\"true\" controllertype=\"ide\" controllerid=\"1\" "
          "controlleridentifier=\"\" diskid=\"0\"/></vmvolumes>"
          "<netInterfaces><netInterface name=\"n1\" friendlyname=\"Adapter\" macaddress=\"00155D000001\" "
          "switchname=\"External\" altswitchname=\"Alt\" portname=\"p\"/></netInterfaces>"
          "<processor quantity=\"4\" limit_processor_features=\"yes\"/>"
          "<memory quantity=\"2048\" dynamic_memory_enabled=\"yes\" limit=\"4096\" reservation=\"512\" "
          "target_memory_buffer=\"20\"/></virtualMachine></vm_device_blob>");
    // Both mapped files must exist, or the disks would be refused and the call would give -1.
    mountedFiles({"C:\\Mnt\\VMs\\a.vhdx", "C:\\Mnt\\VMs\\b.vhdx"});
    auto machine = std::make_shared<VirtualMachine>();
    auto a = diskOf("C:\\VMs\\a.vhdx");
    auto b = diskOf("C:\\VMs\\b.vhdx");
    // The configuration itself lies under a mapped folder, but a ".vmcx" file is never read.
    std::string config = "C:\\VMs\\Virtual Machines\\5C2E.VMCX";
    // The suffix is recognised in upper case too. The disks are named by their protected paths, as
    // the vmvolume entries name them, and the map is needed to place them.
    ASSERT_EQ(service_.populateVmConfiguration(config, {a, b}, machine, &map_), 0) << log_.text();
    EXPECT_EQ(config, "C:\\VMs\\Virtual Machines\\5C2E.VMCX");
    EXPECT_TRUE(logged("populateVmConfigurationFromBlob: Reading VM config information from " + blobPath()));

    EXPECT_EQ(machine->generation, 2);
    EXPECT_TRUE(machine->secureBootEnabled);
    EXPECT_EQ(machine->processorCount, 4u);
    EXPECT_TRUE(machine->limitProcessorFeatures);
    EXPECT_EQ(machine->memorySize, 2048u);
    // The file says yes, and the same word turns on secure boot and the processor limit, but this
    // flag stays off.
    EXPECT_FALSE(machine->dynamicMemoryEnabled);
    EXPECT_EQ(machine->memoryLimit, 4096u);
    EXPECT_EQ(machine->memoryReservation, 512u);
    EXPECT_EQ(machine->targetMemoryBuffer, 20u);
    ASSERT_EQ(machine->netInterfaces.size(), 1u);
    EXPECT_EQ(machine->netInterfaces[0].name, "n1");
    EXPECT_EQ(machine->netInterfaces[0].friendlyName, "Adapter");
    EXPECT_EQ(machine->netInterfaces[0].macAddress, "00155D000001");
    EXPECT_EQ(machine->netInterfaces[0].switchName, "External");
    EXPECT_EQ(machine->netInterfaces[0].altSwitchName, "Alt");
    // The description has portname "p"; unlike the two switch names it does not reach the record.
    EXPECT_EQ(machine->netInterfaces[0].portName, "");

    // Only "ide" itself selects the IDE controller; the boot flag is not taken.
    EXPECT_EQ(a->fileName, "C:\\Mnt\\VMs\\a.vhdx");
    // Written "IDE" in capitals, this volume falls to the SCSI type, while its numbers and
    // identifier are copied as text.
    EXPECT_EQ(a->controllerType, scsi_);
    EXPECT_EQ(a->controllerId, "0");
    EXPECT_EQ(a->controllerIdentifier, "G1");
    EXPECT_EQ(a->diskId, "2");
    EXPECT_FALSE(a->boot);
    EXPECT_EQ(b->fileName, "C:\\Mnt\\VMs\\b.vhdx");
    EXPECT_EQ(b->controllerType, ide_);
    EXPECT_EQ(b->controllerId, "1");
    EXPECT_FALSE(b->boot);
}

TEST_F(VmConfigFromBackupTest, DescriptionFailures)
{
    // Of the two volumes, a.vhdx has a mount and D:\b.vhdx has none, as map_ has no key on D:. The
    // cases below fail for opposite reasons: c.vhdx would map but is not listed, b.vhdx is listed
    // but cannot be mapped.
    const std::string volume = "<vm_device_blob><virtualMachine><vmvolumes><vmvolume filename=\"C:\\VMs\\a.vhdx\" "
                               "controllertype=\"scsi\"/><vmvolume filename=\"D:\\b.vhdx\"/></vmvolumes>"
                               "</virtualMachine></vm_device_blob>";
    // Only the disks asked for are placed: the last case reads the description with the unmapped
    // D:\b.vhdx and still gives 0, because its list is empty.
    const struct {
        const char* title;
        const char* blob; // null: no file
        std::vector<std::string> disks;
        int code;
        const char* logLine;
    } cases[] = {
        {"no description", nullptr, {}, -1, "populateVmConfigurationFromBlob: Couldn't open VM config file: "},
        {"empty description", "", {}, -1, "populateVmConfigurationFromBlob: Invalid  xml string: "},
        {"no XML", "<vm_device_blob><virtualMachine", {}, -1, "is not an XML document"},
        {"a disk it does not name", volume.c_str(), {"C:\\VMs\\a.vhdx", "C:\\VMs\\c.vhdx"}, -1,
         "populateVmConfigurationFromBlob: could not found details of disk C:\\VMs\\c.vhdx from config file "},
        {"a disk without a mount", volume.c_str(), {"D:\\b.vhdx"}, -1,
         "populateVmConfigurationFromBlob: findMountedFile for D:\\b.vhdx failed, error -1"},
        {"no disks", volume.c_str(), {}, 0, "Reading VM config information"},
    };
    mountedFiles({"C:\\Mnt\\VMs\\a.vhdx"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // Each case starts without a description, so a null blob really means no file. Removing a
        // file that is not there is no error.
        fs::remove(platform::hostPath(blobPath()));
        if (c.blob)
            write(blobPath(), c.blob);
        log_.clear();
        std::vector<std::shared_ptr<VirtualDisk>> disks;
        for (const std::string& file : c.disks)
            disks.push_back(diskOf(file));
        // The path is passed by reference and may be replaced, so each call gets a new string.
        std::string config = "C:\\VMs\\vm.vmcx";
        EXPECT_EQ(service_.populateVmConfiguration(config, disks, std::make_shared<VirtualMachine>(), &map_), c.code);
        EXPECT_TRUE(logged(c.logLine)) << log_.text();
    }
}

// Hyper-V's reading of each differencing disk's parent, as the backed-up files name it.
class ParentsOfBackup : public HypervManagementService {
public:
    // Maps a disk's mounted path to the path of its parent.
    std::map<std::string, std::string> parents;
    // False with an empty parent says that the disk has none, which ends the walk up the chain.
    // The lookup is case-sensitive: a key has to be spelled just as the service asks for the disk,
    // or the chain ends there and the case checks nothing further up.
    bool getParent(const std::string& diskPath, std::string& parentPath) override
    {
        const auto found = parents.find(diskPath);
        parentPath = found == parents.end() ? std::string() : found->second;
        return !parentPath.empty();
    }
};

// A differencing disk runs on its parents: each of them lies below the mounted copy, or nothing is placed.
TEST_F(VmConfigFromBackupTest, EveryParentOfADiskLiesBelowTheMountedCopy)
{
    // The disk itself can be placed in each case, so the parents alone decide the result.
    write(blobPath(), "<vm_device_blob><virtualMachine><vmvolumes><vmvolume filename=\"C:\\VMs\\a.avhdx\" "
                      "controllertype=\"scsi\"/></vmvolumes></virtualMachine></vm_device_blob>");
    // The files outside the mounted copy exist as well, so a refusal comes from where they lie and
    // not from their absence.
    mountedFiles({"C:\\Mnt\\VMs\\a.avhdx", "C:\\Mnt\\VMs\\mid.avhdx", "C:\\Mnt\\VMs\\Base.vhdx",
                  "C:\\secret\\host.vhdx", "C:\\Mnt\\VMsOld\\base.vhdx", "C:\\VMs\\base.vhdx"});
    // The second and third case share the first step, a.avhdx to mid.avhdx, and differ in the
    // next. A base in the copy is accepted even with its drive letter in lower case;
    // C:\secret\host.vhdx is refused although it is two steps up, so the whole chain has to be
    // followed.
    const struct {
        std::map<std::string, std::string> parents;
        int code;
    } cases[] = {
        {{}, 0},
        {{{"C:\\Mnt\\VMs\\a.avhdx", "C:\\Mnt\\VMs\\mid.avhdx"}, {"C:\\Mnt\\VMs\\mid.avhdx", "c:\\Mnt\\VMs\\Base.vhdx"}},
         0},
        {{{"C:\\Mnt\\VMs\\a.avhdx", "C:\\Mnt\\VMs\\mid.avhdx"}, {"C:\\Mnt\\VMs\\mid.avhdx", "C:\\secret\\host.vhdx"}},
         -1},
        {{{"C:\\Mnt\\VMs\\a.avhdx", "C:\\Mnt\\VMs\\..\\..\\secret\\host.vhdx"}}, -1},
        {{{"C:\\Mnt\\VMs\\a.avhdx", "C:\\Mnt\\VMs/../../secret/host.vhdx"}}, -1},
        // A folder beside the mounted one that begins with its name, and the protected host's own path.
        {{{"C:\\Mnt\\VMs\\a.avhdx", "C:\\Mnt\\VMsOld\\base.vhdx"}}, -1},
        {{{"C:\\Mnt\\VMs\\a.avhdx", "C:\\VMs\\base.vhdx"}}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.parents));
        // Only the parent lookup is replaced; this service still finds the description through the
        // fixture's session.
        ParentsOfBackup service;
        service.parents = c.parents;
        std::string config = "C:\\VMs\\vm.vmcx";
        EXPECT_EQ(service.populateVmConfiguration(config, {diskOf("C:\\VMs\\a.avhdx")},
                                                  std::make_shared<VirtualMachine>(), &map_),
                  c.code);
    }
    // A parent's path is not put through the map. C:\VMs\base.vhdx would have a mounted
    // counterpart, but it is judged and logged as it stands.
    EXPECT_TRUE(logged("the parent C:\\VMs\\base.vhdx of disk C:\\Mnt\\VMs\\a.avhdx lies outside the mounted copy"))
        << log_.text();
}

// A backed-up file may be a link, to anywhere: what the machine is made of, links followed, is the mounted copy's
// own, or nothing is placed. A link that stays inside the copy is as good as the file it names.
TEST_F(VmConfigFromBackupTest, EveryFileTakenFromTheBackupResolvesBelowTheMountedCopy)
{
    mountedFiles({"C:\\Mnt\\VMs\\a.avhdx", "C:\\Mnt\\VMs\\base.vhdx", "C:\\Mnt\\VMs\\Web\\boot.vhdx",
                  "C:\\secret\\host.vhdx"});
    // An older configuration naming a disk of the copy and one that is a link out of it.
    const std::string config = "<configuration><" + kIdeGroup + "><controller0>" +
                               drive("0", "C:\\VMs\\Web\\boot.vhdx", "VHD") +
                               drive("1", "C:\\VMs\\Web\\escape.vhdx", "VHD") + "</controller0></" + kIdeGroup +
                               "></configuration>";
    // The same text lies on both sides, so the link the folder is reached by makes the difference:
    // through In the configuration is accepted, through Out it is refused.
    write("C:\\secret\\vm.xml", config);
    write("C:\\Mnt\\VMs\\Virtual Machines\\vm.xml", config);
    const fs::path vms = platform::hostPath("C:\\Mnt\\VMs");
    // A relative target is resolved from the folder that holds the link. Two steps up from
    // C:\Mnt\VMs lead to the root of the drive, so ../../secret is C:\secret; the link inside Web
    // needs a third step.
    fs::create_directory_symlink("../../secret", vms / "Out");
    fs::create_directory_symlink("Virtual Machines", vms / "In");
    fs::create_symlink("../../secret/host.vhdx", vms / "escape.vhdx");
    fs::create_symlink("../../../secret/host.vhdx", vms / "Web" / "escape.vhdx");
    fs::create_symlink("base.vhdx", vms / "inside.vhdx");
    // nowhere.vhdx is not created, so this link exists but leads to no file.
    fs::create_symlink("nowhere.vhdx", vms / "dangling.vhdx");
    // Each disk of the .vmcx cases is listed, so none of them fails for want of an entry. The
    // disks of the .xml cases are not listed, so those cases cannot succeed by falling back to the
    // description.
    const std::string blob = "<vm_device_blob><virtualMachine><vmvolumes>"
                             "<vmvolume filename=\"C:\\VMs\\escape.vhdx\"/><vmvolume filename=\"C:\\VMs\\inside.vhdx\"/>"
                             "<vmvolume filename=\"C:\\VMs\\Out\\host.vhdx\"/><vmvolume filename=\"C:\\VMs\\a.avhdx\"/>"
                             "<vmvolume filename=\"C:\\VMs\\dangling.vhdx\"/><vmvolume filename=\"C:\\VMs\\missing.vhdx\"/>"
                             "</vmvolumes></virtualMachine></vm_device_blob>";
    write(blobPath(), blob);
    // The config column picks the source: vm.vmcx takes the disks from the description, vm.xml
    // below In or Out from the configuration written above.
    const struct {
        const char* title;
        const char* config;
        const char* disk;
        std::map<std::string, std::string> parents;
        int code;
    } cases[] = {
        {"a disk that is a link inside the copy", "C:\\VMs\\vm.vmcx", "C:\\VMs\\inside.vhdx", {}, 0},
        {"a disk that is a link out of the copy", "C:\\VMs\\vm.vmcx", "C:\\VMs\\escape.vhdx", {}, -1},
        {"a disk below a folder that is a link out", "C:\\VMs\\vm.vmcx", "C:\\VMs\\Out\\host.vhdx", {}, -1},
        {"a dangling link", "C:\\VMs\\vm.vmcx", "C:\\VMs\\dangling.vhdx", {}, -1},
        {"a disk that is not there", "C:\\VMs\\vm.vmcx", "C:\\VMs\\missing.vhdx", {}, -1},
        {"a parent that is a link inside the copy", "C:\\VMs\\vm.vmcx", "C:\\VMs\\a.avhdx",
         {{"C:\\Mnt\\VMs\\a.avhdx", "C:\\Mnt\\VMs\\inside.vhdx"}}, 0},
        {"a parent that is a link out of the copy", "C:\\VMs\\vm.vmcx", "C:\\VMs\\a.avhdx",
         {{"C:\\Mnt\\VMs\\a.avhdx", "C:\\Mnt\\VMs\\escape.vhdx"}}, -1},
        {"a configuration in a folder that is a link inside the copy", "C:\\VMs\\In\\vm.xml",
         "C:\\VMs\\Web\\boot.vhdx", {}, 0},
        {"a configuration in a folder that is a link out", "C:\\VMs\\Out\\vm.xml", "C:\\VMs\\Web\\boot.vhdx",
         {}, -1},
        {"a disk of the configuration that is a link out", "C:\\VMs\\In\\vm.xml", "C:\\VMs\\Web\\escape.vhdx",
         {}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        log_.clear();
        ParentsOfBackup service;
        service.parents = c.parents;
        std::string config = c.config;
        auto disk = diskOf(c.disk);
        EXPECT_EQ(service.populateVmConfiguration(config, {disk}, std::make_shared<VirtualMachine>(), &map_), c.code)
            << log_.text();
    }
}

// The description's folder is named after the thread's job: without one, or with one that is not one plain name,
// there is nothing to read.
TEST_F(VmConfigFromBackupTest, JobOfTheThreadMustBeOnePlainName)
{
    // Descriptions lie where unchecked names would lead: an empty name to tmpdata itself, ".." to
    // Talvoro and "..\.." to Program Files. For these names, -1 is therefore not owed to a missing
    // file.
    write("C:\\Program Files\\Talvoro\\tmpdata\\vm_device_blob", "<vm_device_blob/>");
    write("C:\\Program Files\\vm_device_blob", "<vm_device_blob/>");
    write("C:\\Program Files\\Talvoro\\vm_device_blob", "<vm_device_blob/>");
    // The last two names hold a slash and a colon, either of which is enough to make a name more
    // than one plain folder.
    for (const char* job : {"", "..", "..\\..", "a/b", "C:x"}) {
        SCOPED_TRACE(job);
        session_.setJobName(job);
        std::string config = "C:\\VMs\\vm.vmcx";
        EXPECT_EQ(service_.populateVmConfiguration(config, {}, std::make_shared<VirtualMachine>(), &map_), -1);
    }
    // Having no session on the thread counts as having no job.
    SessionContext::setCurrent(nullptr);
    std::string config = "C:\\VMs\\vm.vmcx";
    EXPECT_EQ(service_.populateVmConfiguration(config, {}, std::make_shared<VirtualMachine>(), &map_), -1);
}

TEST_F(VmConfigFromBackupTest, ConfigurationOutsideTheMapFallsBackToTheDescription)
{
    write(blobPath(), "<vm_device_blob><virtualMachine generation=\"1\"><vmvolumes><vmvolume "
                      "filename=\"C:\\VMs\\a.vhdx\" controllertype=\"ide\" controllerid=\"1\" diskid=\"1\"/>"
                      "</vmvolumes></virtualMachine></vm_device_blob>");
    mountedFiles({"C:\\Mnt\\VMs\\a.vhdx"});
    auto a = diskOf("C:\\VMs\\a.vhdx");
    auto machine = std::make_shared<VirtualMachine>();
    // map_ has no key on E:, so this configuration cannot be reached. That is logged but is not
    // yet a failure: the job's description supplies the machine and its disk, and the caller's
    // path stays.
    std::string config = "E:\\Hyper-V\\vm.xml";
    ASSERT_EQ(service_.populateVmConfiguration(config, {a}, machine, &map_), 0);
    EXPECT_TRUE(logged("populateVmConfiguration - findMountedFile for E:\\Hyper-V\\vm.xml failed, trying with "
                       "vm_device_blob file"));
    EXPECT_EQ(config, "E:\\Hyper-V\\vm.xml");
    EXPECT_EQ(machine->generation, 1);
    EXPECT_EQ(a->fileName, "C:\\Mnt\\VMs\\a.vhdx");
    EXPECT_EQ(a->controllerType, ide_);
}

TEST_F(VmConfigFromBackupTest, OlderConfigurationWithoutBackupSnapshotIsReadAsItIs)
{
    // This is the mounted place of C:\VMs\Virtual Machines\5C2E.xml, the path passed in below. The
    // text has no global_settings, so no snapshot is looked for and the file itself is read.
    write("C:\\Mnt\\VMs\\Virtual Machines\\5C2E.xml", legacyConfig());
    mountedFiles({"C:\\Mnt\\VMs\\Web\\boot.vhdx", "C:\\Mnt\\VMs\\data.vhdx"});
    auto boot = diskOf("C:\\VMs\\Web\\boot.vhdx");
    auto data = diskOf("C:\\VMs\\data.vhdx");
    auto machine = std::make_shared<VirtualMachine>();
    std::string config = "C:\\VMs\\Virtual Machines\\5C2E.xml";
    ASSERT_EQ(service_.populateVmConfiguration(config, {boot, data}, machine, &map_), 0) << log_.text();
    // On success the caller's path becomes the file that was read.
    EXPECT_EQ(config, "C:\\Mnt\\VMs\\Virtual Machines\\5C2E.xml");
    EXPECT_EQ(machine->name, "web01");

    EXPECT_EQ(boot->fileName, "C:\\Mnt\\VMs\\Web\\boot.vhdx");
    EXPECT_EQ(boot->controllerType, ide_);
    EXPECT_EQ(boot->controllerId, "1");
    // The IDE group has no ChannelInstanceGuid, and the identifier is then empty.
    EXPECT_EQ(boot->controllerIdentifier, "");
    EXPECT_EQ(boot->diskId, "0");
    EXPECT_EQ(data->fileName, "C:\\Mnt\\VMs\\data.vhdx");
    EXPECT_EQ(data->controllerType, scsi_);
    EXPECT_EQ(data->controllerId, "0");
    EXPECT_EQ(data->controllerIdentifier, "SCSI-GUID-1");
    EXPECT_EQ(data->diskId, "3");

    // Groups of 37 or 39 characters, a drive of another type and one without a type are not listed.
    for (const char* skipped :
         {"C:\\VMs\\short.vhdx", "C:\\VMs\\long.vhdx", "C:\\VMs\\tools.iso", "C:\\VMs\\untyped.vhdx"}) {
        SCOPED_TRACE(skipped);
        // Set anew for each disk, as a success would have replaced it with the mounted path.
        std::string again = "C:\\VMs\\Virtual Machines\\5C2E.xml";
        EXPECT_EQ(service_.populateVmConfiguration(again, {diskOf(skipped)}, machine, &map_), -1);
        EXPECT_EQ(again, "C:\\VMs\\Virtual Machines\\5C2E.xml") << "a failed read leaves the caller's path";
    }
    // None of the four skipped disks has a mounted file either, so the message is what shows that
    // the ISO drive was missing from the list and not refused for an absent file.
    EXPECT_TRUE(logged("populateVmConfiguration - could not found details of disk C:\\VMs\\tools.iso from config file "
                       "C:\\Mnt\\VMs\\Virtual Machines\\5C2E.xml"));
}

TEST_F(VmConfigFromBackupTest, BackupSnapshotConfigurationIsFoundUnderTheDataRoot)
{
    // The candidates follow from the configuration's name, the snapshot's name and the data root.
    // For 5C2E.xml, SNAP-1 and D:\Data, mounted at C:\Mnt\Data, Snapshots\5C2E-BackupSnapshot.xml
    // is tried first and Snapshots\SNAP-1.xml second. Without a data root, the folder above
    // "Virtual Machines" takes its place, which gives C:\Mnt\VMs\Snapshots.
    const std::string config = "C:\\Mnt\\VMs\\Virtual Machines\\5C2E.xml";
    const std::string first = "C:\\Mnt\\Data\\Snapshots\\5C2E-BackupSnapshot.xml";
    const std::string second = "C:\\Mnt\\Data\\Snapshots\\SNAP-1.xml";
    const std::string derivedSecond = "C:\\Mnt\\VMs\\Snapshots\\SNAP-1.xml";
    // An empty dataRoot leaves out the snapshots element altogether, so the configuration names no
    // data root rather than an empty one.
    auto settings = [](const std::string& snapshot, const std::string& dataRoot) {
        return "<global_settings><current_backup_snapshot>" + snapshot + "</current_backup_snapshot>" +
               (dataRoot.empty() ? "" : "<snapshots><data_root>" + dataRoot + "</data_root></snapshots>") +
               "</global_settings>";
    };
    // The data root is a path of the protected host and needs a mount like a disk does. The cases
    // give it with and without the final backslash, and both must match this key.
    map_["D:\\Data\\"] = "C:\\Mnt\\Data\\";
    const struct {
        const char* title;
        std::string globalSettings;
        std::vector<std::string> present;
        int code;
        // The path after the call, which failures do not treat alike: if neither candidate exists
        // it ends as the second one, while a refused snapshot name or data root leaves the
        // configuration's own path. With no current snapshot that path is the successful answer,
        // even though the first candidate exists.
        std::string result;
    } cases[] = {
        {"the backup snapshot's own file", settings("SNAP-1", "D:\\Data"), {first, second}, 0, first},
        {"else the snapshot's name", settings("SNAP-1", "D:\\Data\\"), {second}, 0, second},
        {"neither", settings("SNAP-1", "D:\\Data"), {}, -1, second},
        {"data root from the configuration's path", settings("SNAP-1", ""), {derivedSecond}, 0, derivedSecond},
        {"a data root without a mount", settings("SNAP-1", "F:\\Data"), {second}, -1, config},
        {"a snapshot name that leaves the folder", settings("..\\..\\Secret", "D:\\Data"), {second}, -1, config},
        {"a snapshot name with a separator", settings("a/b", "D:\\Data"), {second}, -1, config},
        {"a data root that climbs out of its mount", settings("SNAP-1", "D:\\Data\\..\\..\\Other"), {second}, -1,
         config},
        {"no backup snapshot", "<global_settings><snapshots><data_root>D:\\Data</data_root></snapshots>"
                               "</global_settings>",
         {first}, 0, config},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // A first candidate left from an earlier case would win over the file meant for this one.
        fs::remove_all(platform::hostPath("C:\\Mnt"));
        write(config, legacyConfig(c.globalSettings));
        for (const std::string& file : c.present)
            write(file, legacyConfig());
        std::string path = config;
        // Called directly with a path that is already a mounted one, so mapping the configuration
        // itself plays no part here.
        EXPECT_EQ(service_.getBackupConfigFile(path, &map_), c.code);
        EXPECT_EQ(path, c.result);
    }

    // Through the whole operation, the snapshot's configuration places the disks and is given back.
    fs::remove_all(platform::hostPath("C:\\Mnt"));
    // Only the second candidate is written. The log must therefore mention the absence of the
    // first, and the path given back must be the second and not the mounted configuration.
    write(config, legacyConfig(settings("SNAP-1", "D:\\Data")));
    write(second, legacyConfig());
    mountedFiles({"C:\\Mnt\\VMs\\Web\\boot.vhdx"});
    auto boot = diskOf("C:\\VMs\\Web\\boot.vhdx");
    std::string path = "C:\\VMs\\Virtual Machines\\5C2E.xml";
    ASSERT_EQ(service_.populateVmConfiguration(path, {boot}, std::make_shared<VirtualMachine>(), &map_), 0);
    EXPECT_EQ(path, second);
    EXPECT_EQ(boot->fileName, "C:\\Mnt\\VMs\\Web\\boot.vhdx");
    EXPECT_TRUE(logged("getBackupConfigFile - new config file C:\\Mnt\\Data\\Snapshots\\5C2E-BackupSnapshot.xml not "
                       "found. Trying other approach"));

    // A configuration that does not parse is a failure, not a machine without disks.
    write(config, "<configuration><global_settings>");
    // The success above replaced the path, so it is set back to the protected host's.
    path = "C:\\VMs\\Virtual Machines\\5C2E.xml";
    EXPECT_EQ(service_.populateVmConfiguration(path, {}, std::make_shared<VirtualMachine>(), &map_), -1);
    write(config, "");
    // The path is passed again as it is, which relies on the failed call before leaving it
    // unchanged.
    EXPECT_EQ(service_.populateVmConfiguration(path, {}, std::make_shared<VirtualMachine>(), &map_), -1);
    EXPECT_TRUE(logged("getBackupConfigFile - Invalid  xml string: "));
    fs::remove_all(platform::hostPath("C:\\Mnt"));
}

} // namespace

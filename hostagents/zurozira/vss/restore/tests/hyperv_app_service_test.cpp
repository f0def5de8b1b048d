/*
 * Runs the Hyper-V service against a host that exists only in memory and checks its backup checks,
 * restore lists and power changes. The fixture installs a factory, so the management service that
 * the code asks for is a fake over a HostMachines record shared with the test. Tests of checks and
 * power changes fill in the machine states, call the service, then compare its result with the
 * states and the calls recorded. Restore lists depend on the applications' file sets instead:
 * paths move from the source volume to a mount root, and a tree of real files and links tests
 * where they lead.
 */
#include "hostagents/zurozira/vss/restore/hyperv_app_service.h"

#include "hostagents/platform/path_mapping.h"
#include "hostagents/zurozira/common/path_component.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/hyperv/hyperv_management_service.h"
#include "hostagents/zurozira/jobs/backup/records/backup_item.h"
#include "hostagents/zurozira/model/fileset_desc.h"
#include "hostagents/zurozira/model/logical_component.h"
#include "hostagents/zurozira/model/physical_component.h"
#include "hostagents/zurozira/model/records/virtual_machine.h"
#include "hostagents/zurozira/model/vss_application.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace {

// Doubles as the default type of machine(), so an application is the service's own unless a test
// names another writer.
constexpr const char* kWriter = VssWriterNames::kHyperVWriter;

// The machines the host knows with their states; what the agent asked of it.
struct HostMachines {
    std::map<std::string, uint32_t> states;  // 2 running, 3 off
    // Names whose state change is to fail; the attempt is still recorded in calls.
    std::set<std::string> refuseStateChange;
    std::vector<std::string> calls;
};

// The management service over a scripted host: a machine it does not know is not found (app consistency false,
// a state change needs nothing); a running one is app-consistent unless its name says "nocheckpoint".
class FakeManagementService : public HypervManagementService {
public:
    explicit FakeManagementService(HostMachines& host) : HypervManagementService(WithoutConnection{}), host_(host) {}
    bool isAppConsistentBackupPossible(const std::string& componentName, const std::string& path) override
    {
        // Recorded before the lookup, so a request about a machine the host does not know shows up
        // as well.
        host_.calls.push_back("check " + componentName + " " + path);
        // Takes what follows the first backslash: "Online\off" gives "off". Without a backslash,
        // find returns npos, adding 1 wraps to 0 and the whole name is kept.
        const std::string name = componentName.substr(componentName.find('\\') + 1);
        auto found = host_.states.find(name);
        if (found == host_.states.end())
            return false;
        // A machine in any state but running passes, even with "nocheckpoint" in its name.
        return found->second != kStateRunning || name.find("nocheckpoint") == std::string::npos;
    }
    bool changeVirtualMachineState(const std::shared_ptr<VirtualMachine>& machine, uint32_t state) override
    {
        host_.calls.push_back("state " + machine->name + " " + std::to_string(state));
        // A refusal returns before the state is touched, so the machine stays as it was.
        if (host_.refuseStateChange.count(machine->name))
            return false;
        auto found = host_.states.find(machine->name);
        // An unknown machine is not added to the map and still counts as a success, so a test can
        // compare the whole map afterwards.
        if (found != host_.states.end())
            found->second = state;
        return true;
    }

private:
    static constexpr uint32_t kStateRunning = 2;
    // A reference to the fixture's record, which has to outlive the fake. Changes made through one
    // fake are seen by the next.
    HostMachines& host_;
};

// For "vm1" the display name is "Online\vm1" and the path "\Host Component\vm1", the two texts
// that appear in a recorded check. The consistency is passed on as given, in whatever spelling.
std::shared_ptr<Application> machine(const std::string& name, const std::string& type = kWriter,
                                     const std::string& consistency = "")
{
    auto application = std::make_shared<VssApplication>(name, "Online\\" + name, type, "Hyper-V",
                                                        "\\Host Component\\" + name, "");
    application->setAppConsistency(consistency);
    return application;
}

// Gives each file set a logical and a physical component of its own, so the order of the calls is
// the order in which the tests expect the files.
void addFileSet(const std::shared_ptr<Application>& application, const std::string& path, const char* spec)
{
    auto logical = std::make_shared<LogicalComponent>();
    auto physical = std::make_shared<PhysicalComponent>();
    physical->setFilesetDesc(std::make_shared<FilesetDesc>(path, spec, false, false));
    logical->addPhysicalComponent(physical);
    application->addLogicalComponent(logical);
}

class HyperVAppServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A new fake is made on each request, but all of them work on the same host_, so a stop in
        // one step is seen by the start in the next.
        HypervManagementService::setFactory([this] { return std::make_unique<FakeManagementService>(host_); });
    }
    // The factory is set on the class, not on an object, and holds this fixture's address; it must
    // be gone before the fixture is.
    void TearDown() override { HypervManagementService::setFactory(nullptr); }
    bool logged(const std::string& text) { return capture_.text().find(text) != std::string::npos; }

    core_testing::LogCapture capture_;
    HostMachines host_;
    HyperVAppService service_{nullptr, nullptr};
};

TEST_F(HyperVAppServiceTest, AppConsistencyIsCheckedOnlyForAnExactYes)
{
    host_.states = {{"off", 3}, {"nocheckpoint", 2}};
    struct Case {
        std::string name, consistency;
        int result;
    };
    const Case cases[] = {
        {"off", "yes", 0},                                                  // not running: a crash-free copy anyway
        {"running-nocheckpoint", "YES", 0},                                 // not the exact "yes": passed over
        {"gone", "", 0},                                                    // not asked for
        {"gone", "yes", HyperVAppService::kAppConsistencyNotSupported},     // not found
    };
    // All cases share one service and one record of calls, which is why the log and the calls are
    // compared after the loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + "/" + c.consistency);
        EXPECT_EQ(service_.prepareApplicationsForBackup({machine(c.name, kWriter, c.consistency)}, "", "job"),
                  c.result);
    }
    EXPECT_TRUE(logged("AppConsistency is not supported on the VM: Online\\gone."));
    // Four cases but two checks: "YES" and the empty text never reach the host.
    EXPECT_EQ(host_.calls, (std::vector<std::string>{"check Online\\off \\Host Component\\off",
                                                     "check Online\\gone \\Host Component\\gone"}));
}

TEST_F(HyperVAppServiceTest, AppConsistencyStopsAtTheFirstRefusalAndPassesOverOtherWriters)
{
    host_.states = {{"vm1", 3}};
    // vm0 asks for consistency but belongs to another writer, so it is passed over. "missing" is
    // refused, and vm1, which would pass, is not asked about any more.
    const AppService::ApplicationList apps = {machine("vm0", "Microsoft Exchange Writer", "yes"),
                                              machine("missing", kWriter, "yes"), machine("vm1", kWriter, "yes")};
    EXPECT_EQ(service_.prepareApplicationsForBackup(apps, "", ""), HyperVAppService::kAppConsistencyNotSupported);
    EXPECT_EQ(host_.calls, std::vector<std::string>{"check Online\\missing \\Host Component\\missing"});
}

TEST_F(HyperVAppServiceTest, RestoreListHoldsOnlyTheVirtualDisksMovedToTheMountedVolume)
{
    auto vm1 = machine("vm1");
    addFileSet(vm1, "E:\\VMs\\vm1", "*.vhdx");
    addFileSet(vm1, "E:\\VMs\\vm1", "*.xml");
    // The small "e:" still counts as the source volume and the capital extension as a virtual
    // disk, so letter case matters in neither.
    addFileSet(vm1, "e:\\VMs\\vm1\\Snapshots", "disk_1.AVHDX");
    addFileSet(vm1, "G:\\Other", "far.vhd");  // another volume: neither listed nor logged
    auto other = machine("sql", "SqlServerWriter");
    addFileSet(other, "E:\\Data", "db.vhd");

    const auto files = service_.getRestoreFileListForApplications({vm1, other}, "F:\\mnt\\", "E:\\", false);
    // The source volume is replaced by the mount root, E:\VMs\vm1 becoming F:\mnt\VMs\vm1.
    // Patterns are handed on as they are, not expanded into files.
    EXPECT_EQ(files, (std::vector<std::string>{"F:\\mnt\\VMs\\vm1\\*.vhdx", "F:\\mnt\\VMs\\vm1\\Snapshots\\disk_1.AVHDX"}));
    EXPECT_TRUE(logged("getRestoreFileListForApplications - Skipping file E:\\VMs\\vm1\\*.xml from restore"));
    EXPECT_FALSE(logged("far.vhd"));
    EXPECT_FALSE(logged("db.vhd"));
}

// "." and ".." are resolved in what follows the source volume; an entry that would leave the mount root is refused
// with the service's error and a log line, and the others are listed in their resolved form.
TEST_F(HyperVAppServiceTest, RestoreListNeverNamesAPathOutsideItsMountRoot)
{
    // What counts is the depth below the volume. "VMs\..\..\Windows" goes up twice from one folder
    // and leaves it; "VMs\.." goes up once and ends at the root, giving F:\mnt\disk.vhdx. Steps up
    // in the file name and forward slashes are counted too.
    const struct {
        const char* path;
        const char* spec;
        const char* listed; // nullptr: refused
    } cases[] = {
        {"E:\\VMs\\..\\..\\Windows", "*.vhdx", nullptr},
        {"E:\\..", "disk.vhdx", nullptr},
        {"E:\\VMs", "..\\..\\disk.vhdx", nullptr},
        {"E:\\VMs/../..", "disk.vhdx", nullptr},
        {"E:\\VMs\\a\\..\\b", "disk.vhdx", "F:\\mnt\\VMs\\b\\disk.vhdx"},
        {"E:\\VMs\\.\\c\\\\d", "disk.vhdx", "F:\\mnt\\VMs\\c\\d\\disk.vhdx"},
        {"E:\\VMs\\..", "disk.vhdx", "F:\\mnt\\disk.vhdx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.spec);
        // The log is searched as a whole, so a refusal left over from an earlier case would pass
        // for one of this case.
        capture_.clear();
        // A new service starts with no error message, which the listed cases need in order to find
        // it empty.
        HyperVAppService service{nullptr, nullptr};
        auto vm = machine("vm1");
        addFileSet(vm, c.path, c.spec);
        // A plain second entry that has to be listed each time: a refusal drops one entry, not the
        // whole list.
        addFileSet(vm, "E:\\VMs\\vm1", "kept.vhdx");
        std::vector<std::string> expected;
        if (c.listed)
            expected.push_back(c.listed);
        expected.push_back("F:\\mnt\\VMs\\vm1\\kept.vhdx");
        EXPECT_EQ(service.getRestoreFileListForApplications({vm}, "F:\\mnt\\", "E:\\", false), expected);
        // Log and error message name the file as the backup had it, with its dots unresolved.
        const std::string entry = std::string(c.path) + "\\" + c.spec;
        // Compared both ways: the line must be there for a refused entry and must be absent for a
        // listed one.
        EXPECT_EQ(logged("getRestoreFileListForApplications - Refusing file " + entry + ": it leads out of E:\\"),
                  c.listed == nullptr);
        const std::string refusal = "The file " + entry +
                                    " of virtual machine vm1 leads out of its volume E:\\ and "
                                    "is not restored.";
        EXPECT_EQ(service.getErrorMsg(), c.listed ? std::string() : refusal);
    }
}

// A backed-up disk may be a link: the copy would then take what it names, a file of this host. An entry that is a
// link out of the mounted volume, itself or among a pattern's matches, is refused as one whose path leads out.
TEST_F(HyperVAppServiceTest, RestoreListNeverNamesAFileThatResolvesOutsideItsMountedVolume)
{
    // Has to come before the first hostPath, which turns Windows paths into places below this
    // root. The fixture has no root, as the other tests create no files.
    core_testing::TempPlatformRoot root("hyperv-restore-links");
    const std::filesystem::path mounted = platform::hostPath("F:\\mnt");
    std::filesystem::create_directories(mounted / "VMs" / "vm1");
    std::filesystem::create_directories(mounted / "VMs" / "vm2");
    std::filesystem::create_directories(platform::hostPath("C:\\secret"));
    std::ofstream(platform::hostPath("C:\\secret\\host.vhdx")) << "the host's disk";
    std::ofstream(mounted / "VMs" / "vm1" / "kept.vhdx") << "backed up";
    // A relative link to its neighbour stays inside the volume, so it is listed, and under its own
    // name rather than its target's.
    std::filesystem::create_symlink("kept.vhdx", mounted / "VMs" / "vm1" / "inside.vhdx");
    std::filesystem::create_symlink(std::filesystem::path(platform::hostPath("C:\\secret\\host.vhdx")),
                                    mounted / "VMs" / "vm1" / "escape.vhdx");
    // Four steps up from vm2 lead through VMs, mnt and F to the folder that holds the drives, and
    // from there down into C. A relative target can therefore leave the volume just as an absolute
    // one does.
    std::filesystem::create_symlink("../../../../C/secret/host.vhdx", mounted / "VMs" / "vm2" / "disk.vhdx");
    // In vm1 the pattern matches kept, inside and escape; the one link that leads out refuses the
    // whole pattern, good matches included. A file that does not exist is listed, since there is
    // no link to follow.
    const struct {
        const char* path;
        const char* spec;
        const char* listed; // nullptr: refused
    } cases[] = {
        {"E:\\VMs\\vm1", "inside.vhdx", "F:\\mnt\\VMs\\vm1\\inside.vhdx"},
        {"E:\\VMs\\vm1", "missing.vhdx", "F:\\mnt\\VMs\\vm1\\missing.vhdx"},
        {"E:\\VMs\\vm1", "escape.vhdx", nullptr},
        {"E:\\VMs\\vm2", "*.vhdx", nullptr},
        {"E:\\VMs\\vm1", "*.vhdx", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.spec);
        HyperVAppService service{nullptr, nullptr};
        auto vm = machine("vm1");
        addFileSet(vm, c.path, c.spec);
        std::vector<std::string> expected;
        if (c.listed)
            expected.push_back(c.listed);
        EXPECT_EQ(service.getRestoreFileListForApplications({vm}, "F:\\mnt\\", "E:\\", false), expected);
        // The error message must be empty exactly when the entry was listed; the message itself is
        // printed if the two disagree.
        EXPECT_EQ(service.getErrorMsg().empty(), c.listed != nullptr) << service.getErrorMsg();
    }
}

TEST_F(HyperVAppServiceTest, VirtualDiskExtensionsAreMatchedAsSuffixes)
{
    // The dot belongs to the suffix, so a bare "vhd" does not count, and the suffix must close the
    // name, which rules out "a.vhd.xml". Case is ignored.
    const std::pair<const char*, bool> cases[] = {{"a.vhd", true},   {"a.VHDX", true},     {"a.avhd", true},
                                                  {"a.avhdx", true}, {"a.vhd.xml", false}, {"a.vmcx", false},
                                                  {"vhd", false},    {"a.vsv", false}};
    for (const auto& [spec, listed] : cases) {
        SCOPED_TRACE(spec);
        auto vm = machine("vm");
        addFileSet(vm, "E:\\VMs", spec);
        EXPECT_EQ(service_.getRestoreFileListForApplications({vm}, "F:\\", "E:\\", false).size(), listed ? 1u : 0u);
    }
}

TEST_F(HyperVAppServiceTest, RestorePowersMachinesOffAndOnWhenAsked)
{
    host_.states = {{"vm1", 2}, {"vm2", 2}};
    // The Exchange application sits between two machines to show that it is skipped and the walk
    // goes on to vm2.
    const AppService::ApplicationList apps = {machine("vm1"), machine("other", "Microsoft Exchange Writer"),
                                              machine("vm2"), machine("gone")};
    ASSERT_EQ(service_.prepareApplicationsForRestore(apps), 0);  // a machine that is gone counts as done
    EXPECT_EQ(host_.states, (std::map<std::string, uint32_t>{{"vm1", 3}, {"vm2", 3}}));

    // Only "true" asks for the start, in any case as "TRUE" below shows; "yes" does not, although
    // it is the word that asks for app consistency.
    for (const char* notAsked : {"", "false", "yes"}) {
        EXPECT_EQ(service_.processApplicationsPostRestore(apps, notAsked, "", {}), 0);
        EXPECT_EQ(host_.states.at("vm1"), 3u) << notAsked;
    }
    ASSERT_EQ(service_.processApplicationsPostRestore(apps, "TRUE", "", {}), 0);
    EXPECT_EQ(host_.states, (std::map<std::string, uint32_t>{{"vm1", 2}, {"vm2", 2}}));
    // Three calls for the stop and three for the start, in list order. The rounds that did not ask
    // left none, nor did the application of the other writer.
    EXPECT_EQ(host_.calls, (std::vector<std::string>{"state vm1 3", "state vm2 3", "state gone 3", "state vm1 2",
                                                     "state vm2 2", "state gone 2"}));
}

TEST_F(HyperVAppServiceTest, AStateChangeRefusedEndsTheStep)
{
    host_.states = {{"vm1", 2}, {"vm2", 2}};
    host_.refuseStateChange = {"vm1"};
    const AppService::ApplicationList apps = {machine("vm1"), machine("vm2")};
    EXPECT_EQ(service_.prepareApplicationsForRestore(apps), 1);
    EXPECT_TRUE(logged("Failed to Stop Virtual Machine"));
    EXPECT_EQ(service_.processApplicationsPostRestore(apps, "true", "", {}), 1);
    EXPECT_TRUE(logged("Failed to Start Virtual Machine"));
    // A stop that had gone on to vm2 would have left it at 3.
    EXPECT_EQ(host_.states.at("vm2"), 2u);  // never reached
}

TEST_F(HyperVAppServiceTest, FindApplicationMatchesByPathWhenTheItemHasOne)
{
    auto vm1 = machine("vm1");
    auto vm2 = machine("vm2");
    struct Case {
        std::string name, type, path;
        std::shared_ptr<Application> found;
    };
    // An item with a path is matched by that path, so the last case finds nothing although name
    // and type fit. Name or display name are compared only when the path is empty.
    const Case cases[] = {
        {"other", kWriter, "\\Host Component\\vm2", vm2},  // the path decides, the name is not compared
        {"vm2", kWriter, "", vm2},
        {"Online\\vm1", "Hyper-V", "", vm1},  // display name and friendly type
        {"vm1", "SqlServerWriter", "", nullptr},
        {"vm1", kWriter, "\\elsewhere", nullptr},
    };
    for (const Case& c : cases) {
        BackupItem item;
        item.setName(c.name);
        item.setType(c.type);
        item.setPath(c.path);
        EXPECT_EQ(service_.findApplication({vm1, vm2}, item), c.found) << c.name << " " << c.path;
    }
}

TEST(AppendPathComponent, JoinsWithOneBackslashUnlessOneIsThere)
{
    // A backslash is put in only if neither side has one, and none is ever taken away: "C:\a\" and
    // "\b" keep both. If either part is empty, the other is left without a separator.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"C:\\a", "b", "C:\\a\\b"}, {"C:\\a\\", "b", "C:\\a\\b"}, {"", "b", "b"},
        {"C:\\a", "\\b", "C:\\a\\b"}, {"C:\\a\\", "\\b", "C:\\a\\\\b"}, {"C:\\a", "", "C:\\a"}};
    for (const auto& [path, component, joined] : cases) {
        // The function changes its first argument in place, so it works on a copy and the table's
        // path is still there for the failure message.
        std::string result = path;
        appendPathComponent(result, component);
        EXPECT_EQ(result, joined) << path << " + " << component;
    }
}

TEST(HyperVAppServiceWriter, SupportsOnlyTheExactWriterName)
{
    HyperVAppService service(nullptr, nullptr);
    EXPECT_TRUE(service.supportsWriter("Microsoft Hyper-V VSS Writer"));
    // The same words in lower case are refused, so letter case counts here, unlike in volumes and
    // disk extensions.
    EXPECT_FALSE(service.supportsWriter("microsoft hyper-v vss writer"));
}

}  // namespace

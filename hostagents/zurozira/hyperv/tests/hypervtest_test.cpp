/*
 * Drives the hypervtest command in-process through hypervtestMain and checks its exit code, its
 * effects and its log. One group of tests puts a recording host underneath, whose journal lists
 * the calls made and can make a chosen one fail; the other runs the management service against
 * machine files and reads the outcome back from them. Both groups point the installation's folders
 * at a temporary root before a command runs. A fake clock has to be alive as well, because the
 * command waits 40 seconds before its first call to the host.
 */
#include "hostagents/zurozira/hyperv/hypervtest.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/com.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/platform/testing/wmi_repository_fixture.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/hyperv/testing/recording_hyperv_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// This same path is expected in the journal and the log, and the configuration test writes its XML
// to the place the path maps to, so the three stay in step through this constant.
const std::string kConfig = "C:\\845C4559-B4C4-4385-AA2D-E656951780B9.xml";
// The journal's text for a discovery in which each argument is empty. It is also handed to
// failWith, so it has to match the recorded call character for character.
const std::string kDiscovery = "getHypervisorsFromSCVMM filter= user= password= id= requester= prefix=";

// Runs the command with these arguments after "hypervtest".
int runCommand(const std::vector<std::string>& args)
{
    // The program name takes argv[0], so the first of the given arguments arrives at index 1, as
    // on a real command line.
    std::vector<std::string> all{"hypervtest"};
    all.insert(all.end(), args.begin(), args.end());
    // The pointers refer to the characters held by the strings in all. They are taken only once
    // all is complete, since a later insertion could move the strings and leave the pointers
    // dangling.
    std::vector<char*> argv;
    for (auto& arg : all)
        argv.push_back(arg.data());
    // The C++ standard promises main a null pointer at argv[argc], and the command gets the same
    // here.
    argv.push_back(nullptr);
    // The count comes from all, not argv, so the closing null is left out: two arguments give argc
    // 3 while argv holds four entries.
    return hypervtestMain(static_cast<int>(all.size()), argv.data());
}

// The installation's folders on the test's root, so the command finds them set as after the agent's start-up;
// the process's own are given back afterwards.
class Installation {
public:
    // Sets the paths on the shared instance, so an Installation has to exist before a command that
    // reads them is run, and two of them should not overlap in time.
    Installation()
    {
        InstallationPaths* paths = InstallationPaths::instance();
        // The copy is taken before the first assignment below; taken later, it would hold the
        // test's folders and the destructor would put those back.
        saved_ = *paths;
        paths->installDir = "C:\\Program Files\\Talvoro";
        paths->tmpDataDir = paths->installDir + "\\tmpdata";
        paths->logDir = paths->installDir + "\\log";
        paths->configDir = paths->installDir + "\\config";
        // ConnectorConfig is told its directory separately; changing configDir in the paths is not
        // relied on to reach it.
        ConnectorConfig::instance()->setConfigDirectory(paths->configDir);
    }
    ~Installation()
    {
        *InstallationPaths::instance() = saved_;
        ConnectorConfig::instance()->setConfigDirectory("");
    }

private:
    // A full copy of the paths rather than a pointer, because the shared instance itself is
    // overwritten while the test runs.
    InstallationPaths saved_;
};

// The tests on this fixture build their journal, recording host and clock themselves, so that each
// can decide how long these live.
class HypervtestRecordingTest : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse: the temporary root is there before
    // the Windows paths are set and is still there when they are restored.
    core_testing::TempPlatformRoot root_{"hypervtest"};
    Installation installation_;
    core_testing::LogCapture log_;
};

// Table-driven: a case gives the arguments, the call that is to fail, the whole journal expected
// and the exit code. Because the whole journal is compared, an extra, missing or reordered call
// fails the case just as a wrong value does.
TEST_F(HypervtestRecordingTest, EachTestRunsItsOperationWithTheFixedValues)
{
    struct Case {
        // The words after the program name. The cases mix upper and lower case, as both the option
        // and the test's name are matched without regard to it.
        std::vector<std::string> args;
        std::string failing; // the call made to fail, "" for none
        // The complete list in order. A failing call is listed too, since it is recorded when it
        // is attempted.
        std::vector<std::string> calls;
        // 1 when the operation ran and failed, but 0 when no test was run at all, as with an
        // unknown name or no arguments.
        int exitCode;
    } cases[] = {
        {{"--testname", "getVMObjectFromVMConfig"}, "", {"connect", "getVMObjectFromVMConfig " + kConfig}, 0},
        {{"--testname", "getVMObjectFromVMConfig"},
         "getVMObjectFromVMConfig " + kConfig,
         {"connect", "getVMObjectFromVMConfig " + kConfig},
         1},
        {{"--TESTNAME", "GETVIRTUALMACHINE", "vm1"}, "", {"connect", "getVirtualMachine vm1 "}, 0},
        {{"--testName", "getvirtualmachine", "vm9"},
         "getVirtualMachine vm9 ",
         {"connect", "getVirtualMachine vm9 "},
         1},
        {{"--testname", "getVirtualMachineDisks"}, "", {"connect", "getVirtualMachineDisks simple  flag=1"}, 0},
        {{"--testname", "getVirtualMachineDisks"},
         "getVirtualMachineDisks simple  flag=1",
         {"connect", "getVirtualMachineDisks simple  flag=1"},
         1},
        {{"--testname", "addDiskToVirtualMachine"},
         "",
         {"connect", "addDisksToVirtualMachine simple  C:\\hypervtest\\simple.vhd"},
         0},
        {{"--testname", "addDiskToVirtualMachine"},
         "addDisksToVirtualMachine simple  C:\\hypervtest\\simple.vhd",
         {"connect", "addDisksToVirtualMachine simple  C:\\hypervtest\\simple.vhd"},
         1},
        {{"--testname", "addResourceToVirtualMachine"},
         "",
         {"connect", "addResourceToVirtualMachine hypervtest  Memory memory=1024 processors=0",
          "addResourceToVirtualMachine hypervtest  Processor memory=1024 processors=1"},
         0},
        // The processors are set although the memory was not.
        {{"--testname", "addResourceToVirtualMachine"},
         "addResourceToVirtualMachine hypervtest  Memory memory=1024 processors=0",
         {"connect", "addResourceToVirtualMachine hypervtest  Memory memory=1024 processors=0",
          "addResourceToVirtualMachine hypervtest  Processor memory=1024 processors=1"},
         1},
        {{"--testname", "addResourceToVirtualMachine"},
         "addResourceToVirtualMachine hypervtest  Processor memory=1024 processors=1",
         {"connect", "addResourceToVirtualMachine hypervtest  Memory memory=1024 processors=0",
          "addResourceToVirtualMachine hypervtest  Processor memory=1024 processors=1"},
         1},
        {{"--testname", "createVirtualMachine"},
         "",
         {"connect", "getVMObjectFromVMConfig " + kConfig, "createVirtualMachine from-config "},
         0},
        // No machine is defined from a configuration that could not be read.
        {{"--testname", "createVirtualMachine"},
         "getVMObjectFromVMConfig " + kConfig,
         {"connect", "getVMObjectFromVMConfig " + kConfig},
         1},
        {{"--testname", "createVirtualMachine"},
         "createVirtualMachine from-config ",
         {"connect", "getVMObjectFromVMConfig " + kConfig, "createVirtualMachine from-config "},
         1},
        {{"--testname", "removeDiskFromVirtualMachine"},
         "",
         {"connect", "removeDiskFromVirtualMachine MyFirstVM  C:\\hypervtest\\New Virtual Hard Disk.vhdx"},
         0},
        {{"--testname", "removeDiskFromVirtualMachine"},
         "removeDiskFromVirtualMachine MyFirstVM  C:\\hypervtest\\New Virtual Hard Disk.vhdx",
         {"connect", "removeDiskFromVirtualMachine MyFirstVM  C:\\hypervtest\\New Virtual Hard Disk.vhdx"},
         1},
        {{"--testname", "removeVirtualMachine"}, "", {"connect", "removeVirtualMachine MyFirstVM "}, 0},
        {{"--testname", "removeVirtualMachine"},
         "removeVirtualMachine MyFirstVM ",
         {"connect", "removeVirtualMachine MyFirstVM "},
         1},
        {{"--testname", "STARTVIRTUALMACHINE"}, "", {"connect", "startVirtualMachine MyFirstVM "}, 0},
        {{"--testname", "startVirtualMachine"},
         "startVirtualMachine MyFirstVM ",
         {"connect", "startVirtualMachine MyFirstVM "},
         1},
        {{"--testname", "stopVirtualMachine"}, "", {"connect", "stopVirtualMachine MyFirstVM "}, 0},
        {{"--testname", "stopVirtualMachine"},
         "stopVirtualMachine MyFirstVM ",
         {"connect", "stopVirtualMachine MyFirstVM "},
         1},
        {{"--testname", "shutdownVirtualMachine"}, "", {"connect", "shutdownVirtualMachine MyFirstVM "}, 0},
        {{"--testname", "shutdownVirtualMachine"},
         "shutdownVirtualMachine MyFirstVM ",
         {"connect", "shutdownVirtualMachine MyFirstVM "},
         1},
        {{"--testname", "getHypervisorsFromSCVMM"}, "", {"connect", kDiscovery}, 0},
        {{"--testname", "getHypervisorsFromSCVMM"}, kDiscovery, {"connect", kDiscovery}, 1},
        // Nothing that runs a test: only a named test connects, and an unknown name or a missing machine name
        // then runs nothing.
        {{}, "", {}, 0},
        {{"--testname"}, "", {}, 0},
        {{"--name", "startVirtualMachine"}, "", {}, 0},
        {{"startVirtualMachine", "--testname"}, "", {}, 0},
        {{"--testname", "noSuchTest"}, "", {"connect"}, 0},
        {{"--testname", "getVirtualMachineDisk"}, "", {"connect"}, 0},
        {{"--testname", "getVirtualMachine"}, "", {"connect"}, 0},
        {{"--testname", "startVirtualMachine", "vm1", "extra"}, "", {"connect", "startVirtualMachine MyFirstVM "}, 0},
    };
    // The reference for the check at the end of each case: a command has to release as many COM
    // initialisations as it made, whether its operation succeeded or failed.
    const unsigned comBefore = platform::comInitializationCount();
    for (const Case& c : cases) {
        // The cases share one test body, so the arguments and the failing call are put into the
        // trace to tell which case a failure belongs to.
        std::string label;
        for (const auto& arg : c.args)
            label += arg + " ";
        SCOPED_TRACE(label + "failing: " + c.failing);
        // A new journal, host and clock for each case, so calls, waits and prepared failures do
        // not carry over. The journal is declared first because the host is built on it and must
        // be gone before it.
        core_testing::CallJournal journal;
        hyperv_testing::RecordingHypervHost host(journal);
        platform::testing::FakeClock clock;
        // The text must equal the recorded call exactly, down to the space at the end of
        // "startVirtualMachine MyFirstVM "; otherwise nothing would fail and the exit code would
        // be 0 instead of 1.
        if (!c.failing.empty())
            journal.failWith(c.failing, 5510);
        // A wait of -1 ms stands for "no call seen yet". An empty list could not serve for that,
        // because it is what a first call made without waiting would leave here.
        std::vector<milliseconds> sleptBeforeFirstCall{milliseconds(-1)};
        // Runs as calls are recorded, while the command is still at work. The first call replaces
        // the marker with the waits so far, and later calls find it replaced and leave it alone.
        // The journal alone could not show whether the wait came before or after the connection.
        journal.mirrorTo([&](const std::string&) {
            if (sleptBeforeFirstCall == std::vector<milliseconds>{milliseconds(-1)})
                sleptBeforeFirstCall = clock.sleeps();
        });
        EXPECT_EQ(runCommand(c.args), c.exitCode);
        EXPECT_EQ(journal.calls(), c.calls);
        // Exactly one wait of 40 seconds, also in the cases that run no test: the command waits
        // before it looks at what it was asked to do or finds nothing to do.
        EXPECT_EQ(clock.sleeps(), std::vector<milliseconds>{milliseconds(40000)});
        // Without a call the marker is never replaced, so the order can be checked only for cases
        // that expect calls.
        if (!c.calls.empty())
            EXPECT_EQ(sleptBeforeFirstCall, std::vector<milliseconds>{milliseconds(40000)});
        EXPECT_EQ(platform::comInitializationCount(), comBefore);
    }
    // Read once after the loop, because COM security is set for the whole process and not for a
    // single command. The assertion stops the test if it was never set, as the two values would
    // then still be the zeros given here.
    uint32_t authentication = 0;
    uint32_t impersonation = 0;
    ASSERT_TRUE(platform::comSecurityInitialized(&authentication, &impersonation));
    EXPECT_EQ(authentication, 6u); // packet privacy
    EXPECT_EQ(impersonation, 3u);  // impersonate
}

// A discovery that succeeds but returns an empty list has to end in exit code 1, and the same
// discovery with hosts in 0.
TEST_F(HypervtestRecordingTest, DiscoveryThatFindsNoHostFails)
{
    core_testing::CallJournal journal;
    hyperv_testing::RecordingHypervHost host(journal);
    platform::testing::FakeClock clock;
    // No failure is prepared in the journal, so the call itself succeeds and the exit code 1 below
    // can come only from the empty list.
    host.discoveredHosts.clear();
    EXPECT_EQ(runCommand({"--testname", "getHypervisorsFromSCVMM"}), 1);
    // Checked before the second run, which adds its own calls to the same journal.
    EXPECT_EQ(journal.calls(), (std::vector<std::string>{"connect", kDiscovery}));
    // Two hosts, with the log searched for the second, so that a command reporting only the first
    // one would be noticed.
    host.discoveredHosts = {"hv1", "hv2"};
    EXPECT_EQ(runCommand({"--testname", "getHypervisorsFromSCVMM"}), 0);
    EXPECT_NE(log_.text().find("hypervtest: hypervisor hv2 () with 0 virtual machines"), std::string::npos)
        << log_.text();
}

// COM's apartment model belongs to a thread, so each half runs on a new thread whose state is
// known. Each is joined before the next starts, which keeps the shared journal in a fixed order.
TEST_F(HypervtestRecordingTest, ComIsReleasedOnlyWhenTheCommandInitialisedIt)
{
    core_testing::CallJournal journal;
    hyperv_testing::RecordingHypervHost host(journal);
    platform::testing::FakeClock clock;
    // A thread already in the other apartment model: the command's initialisation fails and releases nothing.
    std::thread([&] {
        // An assertion inside the lambda leaves only the lambda; the test itself goes on after the
        // join.
        ASSERT_EQ(platform::coInitializeEx(platform::COINIT_APARTMENTTHREADED), platform::S_OK);
        // The failed initialisation does not stop the command: COM is usable on this thread
        // already, and the operation is expected to succeed.
        EXPECT_EQ(runCommand({"--testname", "startVirtualMachine"}), 0);
        // The one left is the thread's own. Had the command released an initialisation it did not
        // make, the count would be 0 here.
        EXPECT_EQ(platform::comInitializationCount(), 1u);
        platform::coUninitialize();
    }).join();
    // Nothing has initialised COM on this thread, so the command does it and has to undo it, which
    // brings the count back to 0.
    std::thread([&] {
        EXPECT_EQ(runCommand({"--testname", "stopVirtualMachine"}), 0);
        EXPECT_EQ(platform::comInitializationCount(), 0u);
    }).join();
    // The second "connect" shows that each command makes a connection of its own instead of
    // keeping the earlier one.
    EXPECT_EQ(journal.calls(), (std::vector<std::string>{"connect", "startVirtualMachine MyFirstVM ", "connect",
                                                         "stopVirtualMachine MyFirstVM "}));
}

// The real management service on a Hyper-V host of machine files (Windows 10.0), with a clock whose waits pass at
// once.
class HypervtestHostTest : public ::testing::Test {
protected:
    // Runs after the members are built and before the test body, so the version and the folder are
    // in place when a command first looks at the host.
    void SetUp() override
    {
        std::ofstream(repository_.root() + "/os_version.txt") << "Major=10\nMinor=0\n";
        // machines() walks this folder, and directory_iterator throws when a folder does not
        // exist; it has to be there even in tests that start without a machine.
        fs::create_directories(repository_.root() + "/hyperv/vms");
    }

    // Writes the whole file, so a second call with the same uuid replaces the machine. The
    // assertion returns from this helper only; the calling test records the failure but continues.
    void addMachine(const std::string& uuid, const std::string& lines)
    {
        ASSERT_EQ(platform::writeFileAtomically(machinePath(uuid), lines, 0600), 0);
    }
    // Every machine file by uuid, with its content.
    std::map<std::string, std::string> machines()
    {
        // A map sorts by uuid, so comparing two of them does not depend on the order in which the
        // folder lists its files.
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::directory_iterator(repository_.root() + "/hyperv/vms")) {
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            // stem() drops the ".conf" that machinePath() adds: "uuid-1.conf" is stored under
            // "uuid-1".
            files[entry.path().stem().string()] = text.str();
        }
        return files;
    }
    std::string machinePath(const std::string& uuid) { return repository_.root() + "/hyperv/vms/" + uuid + ".conf"; }

    // Declared first, so the repository exists before the paths, clock and log are set up and
    // outlives them.
    platform::testing::WmiRepositoryFixture repository_{"hypervtest-host"};
    Installation installation_;
    platform::testing::FakeClock clock_;
    // Collects over the whole test, through several commands if there are several, unless a test
    // clears it.
    core_testing::LogCapture log_;
};

// The machine's lines with its state line replaced ("" keeps them as they are).
std::string withState(const std::string& lines, const std::string& state)
{
    // The early return hands the text back untouched, which is what a case with no expected change
    // compares against.
    if (state.empty())
        return lines;
    std::istringstream in(lines);
    std::string out;
    // Only a line that begins with "state=" is replaced. With "state=2", the text
    // "name=MyFirstVM\nstate=3\n" becomes "name=MyFirstVM\nstate=2\n". getline removes the line
    // ends, so one is put back after each line.
    for (std::string line; std::getline(in, line);)
        out += (line.rfind("state=", 0) == 0 ? state : line) + "\n";
    return out;
}

// Each case starts from vm1 and, where given, MyFirstVM, runs one command and compares the whole
// folder of machine files. A change to the wrong machine, or a machine that should have stayed,
// therefore shows up as well.
TEST_F(HypervtestHostTest, OperationsOnTheHost)
{
    // Present in each case and expected back unchanged. Its 2 processors and 4096 MB are the
    // figures the getVirtualMachine case looks for in the log.
    const std::string vm1 = "name=vm1\nstate=2\nprocessors=2\nmemory=4096\n";
    const std::string off = "name=MyFirstVM\nstate=3\n";
    const std::string running = "name=MyFirstVM\nstate=2\nshutdown=yes\n";
    // The two fail lines make both the state change and the removal return 32775, so this one
    // machine serves the failing start and the failing removal.
    const std::string refusing = "name=MyFirstVM\nstate=3\nfail=RequestStateChange 32775\nfail=DestroySystem 32775\n";
    struct Case {
        std::vector<std::string> args;
        std::string myFirstVm; // MyFirstVM's file before, "" for no such machine
        int exitCode;
        std::string afterState; // MyFirstVM's state line afterwards; "gone", or "" when its file is unchanged
        // A part of the log that must occur somewhere in it; other lines may stand around it.
        std::string logged;
    } cases[] = {
        {{"--TESTNAME", "GETVIRTUALMACHINE", "vm1"},
         off,
         0,
         "",
         "hypervtest: found vm vm1(uuid-1), state 2, 2 processors, 4096 MB\n"},
        {{"--testname", "getVirtualMachine", "vm9"}, off, 1, "", "VM: vm9 not found\n"},
        {{"--testname", "startVirtualMachine"}, off, 0, "state=2", "hypervtest: startVirtualMachine succeeded\n"},
        {{"--testname", "startVirtualMachine"}, refusing, 1, "", "hypervtest: startVirtualMachine failed\n"},
        {{"--testname", "stopVirtualMachine"}, running, 0, "state=3", "hypervtest: stopVirtualMachine succeeded\n"},
        {{"--testname", "shutdownVirtualMachine"},
         running,
         0,
         "state=3",
         "hypervtest: shutdownVirtualMachine succeeded\n"},
        {{"--testname", "removeVirtualMachine"}, off, 0, "gone", "hypervtest: removeVirtualMachine succeeded\n"},
        {{"--testname", "removeVirtualMachine"}, running, 0, "gone", "Initiating Shutdown of VM MyFirstVM"},
        {{"--testname", "removeVirtualMachine"}, refusing, 1, "", "hypervtest: removeVirtualMachine failed\n"},
        {{"--testname", "removeVirtualMachine"}, "", 1, "", "Couldn't retrieve Virtual machine with name: MyFirstVM\n"},
        {{"--testname", "getVirtualMachineDisks"}, off, 1, "", "Couldn't retrieve Virtual machine with name: simple\n"},
        {{"--testname", "addDiskToVirtualMachine"},
         off,
         1,
         "",
         "addDisksToVirtualMachine - Couldn't retrieve Virtual machine with name: simple, uuid: \n"},
        {{"--testname", "removeDiskFromVirtualMachine"},
         off,
         0,
         "",
         "hypervtest: vm MyFirstVM holds no disk C:\\hypervtest\\New Virtual Hard Disk.vhdx; nothing removed\n"},
        {{"--testname", "noSuchTest"}, running, 0, "", "hypervtest: no test is named noSuchTest; nothing run\n"},
        {{"--testname", "getVirtualMachine"},
         running,
         0,
         "",
         "hypervtest: getVirtualMachine needs the machine's name; nothing run\n"},
        {{"--testname", "getVMObjectFromVMConfig"}, off, 1, "", "Couldn't open VM config file: " + kConfig + "\n"},
    };
    for (const Case& c : cases) {
        // Takes the second argument as the label, so a case in this table needs at least two
        // arguments.
        SCOPED_TRACE(c.args[1] + " " + c.myFirstVm);
        // The log is shared by all cases. Without clearing it, a line left by an earlier case
        // could satisfy a later one.
        ASSERT_TRUE(log_.clear());
        // machines() returns a finished copy, so files can be removed in the loop without
        // disturbing a walk through the folder.
        for (const auto& [uuid, text] : machines())
            fs::remove(machinePath(uuid));
        addMachine("uuid-1", vm1);
        if (!c.myFirstVm.empty())
            addMachine("uuid-2", c.myFirstVm);
        EXPECT_EQ(runCommand(c.args), c.exitCode);
        // Builds the folder as it should look. Starting the machine from off gives uuid-2 with
        // "state=2"; for "gone", or a case without MyFirstVM, only uuid-1 is left.
        std::map<std::string, std::string> expected{{"uuid-1", vm1}};
        if (!c.myFirstVm.empty() && c.afterState != "gone")
            expected["uuid-2"] = withState(c.myFirstVm, c.afterState);
        EXPECT_EQ(machines(), expected);
        EXPECT_NE(log_.text().find(c.logged), std::string::npos) << log_.text();
    }
}

// Memory and processors are changed by two operations in one command, so the file has to show both
// results.
TEST_F(HypervtestHostTest, ResourcesOfTheTestMachine)
{
    // Both start values differ from the ones the command sets, 1 processor and 1024 MB, so a
    // change that was not made cannot go unnoticed.
    addMachine("uuid-3", "name=hypervtest\nstate=3\nprocessors=4\nmemory=2048\n");
    EXPECT_EQ(runCommand({"--testname", "addResourceToVirtualMachine"}), 0);
    // Each change also turns NUMA spanning off, as the machines the agent defines have it.
    EXPECT_EQ(machines()["uuid-3"], "name=hypervtest\nstate=3\nprocessors=1\nmemory=1024\nvirtualnuma=0\n");
    // With the machine gone the same command has to fail, and the empty folder afterwards shows
    // that it does not define the machine itself.
    fs::remove(machinePath("uuid-3"));
    EXPECT_EQ(runCommand({"--testname", "addResourceToVirtualMachine"}), 1);
    EXPECT_TRUE(machines().empty());
}

// Adds a disk to one machine and removes one from another, checking the machine file for the
// change and the log for the report.
TEST_F(HypervtestHostTest, DisksOfTheTestMachines)
{
    // The command is given Windows paths; hostPath() gives the place on the test's file system
    // that such a path stands for.
    const fs::path added = platform::hostPath("C:\\hypervtest\\simple.vhd");
    fs::create_directories(added.parent_path());
    std::ofstream(added) << "disk";
    std::ofstream(platform::hostPath("C:\\hypervtest\\system.vhdx")) << "disk";
    // The system disk takes slot 0 of the only controller, so the added disk has to go to slot 1,
    // as the log line checked below says.
    addMachine("uuid-s", "name=simple\nstate=3\ncontroller=scsi\ndrive=disk|0|0|C:\\hypervtest\\system.vhdx\n");
    EXPECT_EQ(runCommand({"--testname", "addDiskToVirtualMachine"}), 0);
    const std::string simple = machines()["uuid-s"];
    EXPECT_NE(simple.find("resourceproperty=HostResource string[] C:\\hypervtest\\simple.vhd\n"), std::string::npos)
        << simple;
    EXPECT_NE(log_.text().find("hypervtest: attached C:\\hypervtest\\simple.vhd to vm simple at slot 1 of controller "
                               "Microsoft:uuid-s:Controller0\n"),
              std::string::npos)
        << log_.text();

    addMachine("uuid-2", "name=MyFirstVM\nstate=3\ncontroller=scsi\n"
                         "drive=disk|0|0|C:\\hypervtest\\New Virtual Hard Disk.vhdx\n");
    EXPECT_EQ(runCommand({"--testname", "removeDiskFromVirtualMachine"}), 0);
    // The drive line is gone but the controller stays: removing a disk does not take away the
    // controller it hung on.
    EXPECT_EQ(machines()["uuid-2"], "name=MyFirstVM\nstate=3\ncontroller=scsi\n");
    EXPECT_NE(
        log_.text().find("hypervtest: removed disk C:\\hypervtest\\New Virtual Hard Disk.vhdx from vm MyFirstVM\n"),
        std::string::npos)
        << log_.text();
}

// Takes the configuration through three stages: missing, read only, and turned into a machine.
TEST_F(HypervtestHostTest, MachineFromTheTestConfiguration)
{
    // Nothing is defined while the configuration is missing.
    EXPECT_EQ(runCommand({"--testname", "createVirtualMachine"}), 1);
    EXPECT_TRUE(machines().empty());

    const fs::path config = platform::hostPath(kConfig);
    fs::create_directories(config.parent_path());
    // The unnamed stream is closed at the end of this statement, so the text is on disk before the
    // command opens the file.
    std::ofstream(config)
        << "<?xml version=\"1.0\"?>\n<configuration><properties><name>from-config</name></properties>"
           "<settings><memory><bank><size>2048</size></bank></memory><processors><count>4</count></processors>"
           "</settings></configuration>\n";
    EXPECT_EQ(runCommand({"--testname", "getVMObjectFromVMConfig"}), 0);
    // Reading the configuration alone must not define a machine; that is left to
    // createVirtualMachine.
    EXPECT_TRUE(machines().empty());
    // The 4 processors and 2048 MB come from the XML above, which lists no network adapter, hence
    // the 0.
    EXPECT_NE(log_.text().find("describes vm from-config, 4 processors, 2048 MB, 0 network adapters"),
              std::string::npos)
        << log_.text();

    EXPECT_EQ(runCommand({"--testname", "createVirtualMachine"}), 0);
    // The new machine's uuid is not known beforehand, so it is taken from the name of the one file
    // found and then looked for in the log.
    std::map<std::string, std::string> created = machines();
    // An assertion rather than an expectation, because begin() is dereferenced next and that is
    // invalid on an empty map.
    ASSERT_EQ(created.size(), 1u);
    const std::string& lines = created.begin()->second;
    EXPECT_NE(lines.find("name=from-config\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("processors=4\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("memory=2048\n"), std::string::npos) << lines;
    EXPECT_NE(log_.text().find("hypervtest: created vm from-config(" + created.begin()->first + ")"), std::string::npos)
        << log_.text();
}

TEST_F(HypervtestHostTest, DiscoveryWithoutAnAccountRunsNoScript)
{
    // Every text of the discovery is empty: the command line is built and logged, but no account logs on.
    EXPECT_EQ(runCommand({"--testname", "getHypervisorsFromSCVMM"}), 1);
    const std::string text = log_.text();
    // The script's path lies under the installDir that Installation sets, so this also shows that
    // the command uses the installation's folders.
    EXPECT_NE(text.find("HypervManagementService::RunScript: powershell.exe -ExecutionPolicy Bypass -File "
                        "\"C:\\Program Files\\Talvoro\\tal_scripts\\VMMGetVirtualMachine.ps1\""),
              std::string::npos)
        << text;
    // The failure comes at the logon, after the command line was logged, and ends in exit code 1
    // instead of passing for an empty discovery.
    EXPECT_NE(text.find("Failed to log on as user"), std::string::npos) << text;
    EXPECT_NE(text.find("hypervtest: getHypervisorsFromSCVMM failed with 5510"), std::string::npos) << text;
}

} // namespace

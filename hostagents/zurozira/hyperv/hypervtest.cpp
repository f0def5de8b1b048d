/*
 * Runs one Hyper-V management operation chosen by name from the command line and turns its result
 * into a process exit code. The entry point waits, sets up COM and its security, then hands over
 * to a runner that checks the arguments, prepares the installation paths, connects the service and
 * searches a table of names and functions. The table's functions share one signature and use the
 * constants below as their input. Each reports one of three outcomes, which travels back through
 * the runner to the entry point; details go only to the log.
 */
#include "hostagents/zurozira/hyperv/hypervtest.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/com.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/constants/hyperv_wmi_names.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/hyperv/hyperv_management_service.h"
#include "hostagents/zurozira/hyperv/hypervisor.h"
#include "hostagents/zurozira/model/records/virtual_disk.h"
#include "hostagents/zurozira/model/records/virtual_machine.h"
#include "hostagents/zurozira/vss/com_initializer.h"

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace names = HyperVWmiNames;

namespace {

// Spent before the arguments are looked at, so even a call with a usage mistake takes the full 40
// seconds.
constexpr int64_t kStartPauseMs = 40000;

// RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_IMP_LEVEL_IMPERSONATE, EOAC_NONE.
constexpr uint32_t kAuthenticationLevelPacketPrivacy = 6;
constexpr uint32_t kImpersonationLevelImpersonate = 3;
constexpr uint32_t kNoCapabilities = 0;

// The fixed test values.
const char* const kConfigFile = "C:\\845C4559-B4C4-4385-AA2D-E656951780B9.xml";
const char* const kAddedDisk = "C:\\hypervtest\\simple.vhd";
// Removed from kPowerMachine, while kAddedDisk is attached to kDiskMachine: the add and remove
// tests do not undo each other.
const char* const kRemovedDisk = "C:\\hypervtest\\New Virtual Hard Disk.vhdx";
const char* const kDiskMachine = "simple";
const char* const kResourceMachine = "hypervtest";
// Shared by the start, stop and shutdown tests and by the removal of a disk and of the machine
// itself, so changing this name redirects the destructive tests too.
const char* const kPowerMachine = "MyFirstVM";

// NotRun is kept apart from Failed because it gives exit code 0 and suppresses the closing
// "succeeded" or "failed" line; whoever returns it has already logged the reason.
enum class Outcome { Succeeded, Failed, NotRun };

// For operations that were really attempted: it can never give NotRun.
Outcome outcome(bool succeeded) { return succeeded ? Outcome::Succeeded : Outcome::Failed; }

// A record with only its name: every machine is looked up by its display name.
std::shared_ptr<VirtualMachine> machineNamed(const std::string& name)
{
    auto machine = std::make_shared<VirtualMachine>();
    machine->name = name;
    return machine;
}

// A list of one record with only fileName set, the form in which both the add and the remove call
// take their disks.
std::vector<std::shared_ptr<VirtualDisk>> diskAt(const std::string& path)
{
    auto disk = std::make_shared<VirtualDisk>();
    disk->fileName = path;
    return {disk};
}

// The whole command line, not shifted: argv[2] is still the test's name and argv[3] the first
// argument after it.
struct TestArguments {
    int argc;
    char** argv;
};

Outcome readConfiguration(HypervManagementService& service, const TestArguments&)
{
    auto machine = std::make_shared<VirtualMachine>();
    // This call reports success as 0, unlike the service's bool calls used by most tests here, so
    // the comparison must not be turned into a plain truth test.
    if (service.getVMObjectFromVMConfig(kConfigFile, machine) != 0)
        return Outcome::Failed;
    LOG_INFO("hypervtest: %s describes vm %s, %d processors, %d MB, %d network adapters\n", kConfigFile, machine->name,
             machine->processorCount, machine->memorySize, machine->netInterfaces.size());
    return Outcome::Succeeded;
}

Outcome findMachine(HypervManagementService& service, const TestArguments& args)
{
    // "hypervtest --testname getVirtualMachine MyFirstVM" gives argc 4 with the machine in
    // argv[3]; with argc 3 that index holds no name.
    if (args.argc < 4) {
        LOG_WARN("hypervtest: getVirtualMachine needs the machine's name; nothing run\n");
        return Outcome::NotRun;
    }
    auto machine = service.getVirtualMachine(args.argv[3], "");
    if (!machine)
        return Outcome::Failed;
    LOG_INFO("hypervtest: found vm %s(%s), state %d, %d processors, %d MB\n", machine->name, machine->uuid,
             machine->enabledState, machine->processorCount, machine->memorySize);
    return Outcome::Succeeded;
}

Outcome listDisks(HypervManagementService& service, const TestArguments&)
{
    auto disks = service.getVirtualMachineDisks(machineNamed(kDiskMachine), 1);
    for (const auto& disk : disks)
        if (disk)
            LOG_INFO("hypervtest: vm %s has disk %s\n", kDiskMachine, disk->fileName);
    // A machine without disks counts as a failure. Null entries are skipped in the log above but
    // still make the list non-empty.
    return outcome(!disks.empty());
}

Outcome addDisk(HypervManagementService& service, const TestArguments&)
{
    // Held in a local because the same record is read again after the call, for the slot and
    // controller in the log line.
    std::vector<std::shared_ptr<VirtualDisk>> disks = diskAt(kAddedDisk);
    if (!service.addDisksToVirtualMachine(machineNamed(kDiskMachine), disks))
        return Outcome::Failed;
    // The record was refreshed from the disk's new resource.
    LOG_INFO("hypervtest: attached %s to vm %s at slot %s of controller %s\n", kAddedDisk, kDiskMachine,
             disks.front()->diskId, disks.front()->controllerId);
    return Outcome::Succeeded;
}

Outcome setResources(HypervManagementService& service, const TestArguments&)
{
    auto machine = machineNamed(kResourceMachine);
    // In megabytes, as the other tests log this field.
    machine->memorySize = 1024;
    const bool memory = service.addResourceToVirtualMachine(machine, "Memory");
    machine->processorCount = 1;
    // Both calls are made before the results are combined, so a failed memory change does not keep
    // the processor change from being tried. The same record is reused and still carries the
    // memory size.
    const bool processors = service.addResourceToVirtualMachine(machine, "Processor");
    return outcome(memory && processors);
}

Outcome createMachine(HypervManagementService& service, const TestArguments&)
{
    auto machine = std::make_shared<VirtualMachine>();
    // A configuration that could not be read describes nothing: defining a machine from it would make a machine
    // of no name and no settings.
    if (service.getVMObjectFromVMConfig(kConfigFile, machine) != 0) {
        LOG_WARN("hypervtest: %s could not be read; no machine is created\n", kConfigFile);
        return Outcome::Failed;
    }
    if (!service.createVirtualMachine(machine))
        return Outcome::Failed;
    LOG_INFO("hypervtest: created vm %s(%s)\n", machine->name, machine->uuid);
    return Outcome::Succeeded;
}

// Whether the machine holds a virtual hard disk of that file (in any letter case).
bool holdsDiskFile(HypervManagementService& service, const std::string& machineName, const std::string& path)
{
    // The namespace version decides three things together: the settings class, the disk subtype
    // asked for, and below, the property that holds the file path. They must be changed as a set.
    const bool v2 = service.usesV2Namespace();
    auto system = service.findComputerSystem(machineName, "");
    std::vector<std::shared_ptr<WmiInstance>> disks;
    // An unknown machine leaves the list empty and the answer false, the same as a machine that
    // lacks the disk.
    if (system)
        service.getResourceSettings(system, nullptr,
                                    v2 ? names::kStorageAllocationSettingData : names::kResourceAllocationSettingData,
                                    v2 ? names::kV2VirtualHardDisk : names::kV1VirtualHardDisk, disks);
    return std::any_of(disks.begin(), disks.end(), [&](const std::shared_ptr<WmiInstance>& disk) {
        const std::vector<std::string> files =
            disk->getStringArrayProperty(v2 ? names::kHostResource : names::kConnection);
        // The path is compared with the first entry only, and a disk with no entries is passed
        // over before front() is touched. "c:\HYPERVTEST\new virtual hard disk.vhdx" would match
        // kRemovedDisk.
        return !files.empty() && boost::iequals(files.front(), path);
    });
}

Outcome removeDisk(HypervManagementService& service, const TestArguments&)
{
    // Asked before the removal, since afterwards a disk that is gone looks the same as one that
    // was never there.
    const bool held = holdsDiskFile(service, kPowerMachine, kRemovedDisk);
    if (!service.removeDiskFromVirtualMachine(machineNamed(kPowerMachine), diskAt(kRemovedDisk)))
        return Outcome::Failed;
    // A successful return is not taken as proof: when the disk was held before, the machine is
    // queried again, and a disk still present turns the result into Failed. When it was not held,
    // the test succeeds with nothing changed.
    if (!held)
        LOG_INFO("hypervtest: vm %s holds no disk %s; nothing removed\n", kPowerMachine, kRemovedDisk);
    else if (holdsDiskFile(service, kPowerMachine, kRemovedDisk)) {
        LOG_WARN("hypervtest: vm %s still holds disk %s\n", kPowerMachine, kRemovedDisk);
        return Outcome::Failed;
    } else {
        LOG_INFO("hypervtest: removed disk %s from vm %s\n", kRemovedDisk, kPowerMachine);
    }
    return Outcome::Succeeded;
}

Outcome removeMachine(HypervManagementService& service, const TestArguments&)
{
    // The result is the service's own answer; unlike removeDisk, nothing is queried afterwards to
    // confirm it. The start, stop and shutdown tests work the same way.
    return outcome(service.removeVirtualMachine(machineNamed(kPowerMachine)));
}

Outcome startMachine(HypervManagementService& service, const TestArguments&)
{
    return outcome(service.startVirtualMachine(machineNamed(kPowerMachine)));
}

Outcome stopMachine(HypervManagementService& service, const TestArguments&)
{
    return outcome(service.stopVirtualMachine(machineNamed(kPowerMachine)));
}

Outcome shutDownMachine(HypervManagementService& service, const TestArguments&)
{
    return outcome(service.shutdownVirtualMachine(machineNamed(kPowerMachine)));
}

Outcome discoverHypervisors(HypervManagementService& service, const TestArguments&)
{
    std::vector<std::shared_ptr<Hypervisor>> hypervisors;
    const int code = service.getHypervisorsFromSCVMM("", L"", L"", "", "", "", hypervisors);
    if (code != 0) {
        LOG_WARN("hypervtest: getHypervisorsFromSCVMM failed with %d\n", code);
        return Outcome::Failed;
    }
    // The number logged is that of the machine records attached to the host, not its vmCount
    // field, which is filled separately and may differ.
    for (const auto& hypervisor : hypervisors)
        if (hypervisor)
            LOG_INFO("hypervtest: hypervisor %s (%s) with %d virtual machines\n", hypervisor->name,
                     hypervisor->ipAddress, hypervisor->virtualMachines.size());
    // A zero code with an empty list is still a failure: the test expects at least one host.
    return outcome(!hypervisors.empty());
}

// One row of the table: the name typed on the command line and the function it runs. A new test
// needs only a function of this signature and a row.
struct HypervTest {
    const char* name;
    Outcome (*run)(HypervManagementService&, const TestArguments&);
};

// In the order the name is compared; the first match runs.
// clang-format off
const HypervTest kTests[] = {
    {"getVMObjectFromVMConfig", readConfiguration},
    {"getVirtualMachine", findMachine},
    {"getVirtualMachineDisks", listDisks},
    {"addDiskToVirtualMachine", addDisk},
    {"addResourceToVirtualMachine", setResources},
    {"createVirtualMachine", createMachine},
    {"removeDiskFromVirtualMachine", removeDisk},
    {"removeVirtualMachine", removeMachine},
    {"startVirtualMachine", startMachine},
    {"stopVirtualMachine", stopMachine},
    {"shutdownVirtualMachine", shutDownMachine},
    {"getHypervisorsFromSCVMM", discoverHypervisors},
};
// clang-format on

// The command runs before the agent's own start-up: the scripts' folders and connector.conf (the script time
// limit) are found as the agent finds them.
void prepareInstallationPaths()
{
    InstallationPaths* paths = InstallationPaths::instance();
    // Both checks load only what is still empty, so values set earlier in the process are kept.
    // The paths come first because the configuration directory is taken from them.
    if (paths->installDir.empty())
        paths->initFromRegistry();
    ConnectorConfig* config = ConnectorConfig::instance();
    if (config->filePath().empty())
        config->setConfigDirectory(paths->configDir);
}

Outcome runNamedTest(int argc, char** argv)
{
    // The count is tested first, so argv[1] here and argv[2] further down are read only when they
    // were given.
    if (argc < 3 || !boost::iequals(argv[1], "--testname")) {
        LOG_WARN("hypervtest: usage: hypervtest --testname <test name> [<vm name>]; nothing run\n");
        return Outcome::NotRun;
    }
    prepareInstallationPaths();
    // Connecting is part of every named test, also of one that then finds nothing to run.
    std::shared_ptr<HypervManagementService> service = HypervManagementService::create();
    for (const HypervTest& test : kTests) {
        if (!boost::iequals(argv[2], test.name))
            continue;
        LOG_INFO("hypervtest: running %s\n", test.name);
        const Outcome result = test.run(*service, TestArguments{argc, argv});
        // A test that did not run has logged its own warning, and a closing "failed" after it
        // would be wrong.
        if (result != Outcome::NotRun)
            LOG_INFO("hypervtest: %s %s\n", test.name, result == Outcome::Succeeded ? "succeeded" : "failed");
        return result;
    }
    LOG_WARN("hypervtest: no test is named %s; nothing run\n", argv[2]);
    return Outcome::NotRun;
}

} // namespace

int hypervtestMain(int argc, char** argv)
{
    platform::sleepMs(kStartPauseMs);
    // Lives until this function returns, so it outlasts the runner's reference to the service.
    ComInitializer com;
    com.initialize();
    // The process's security may be set already (by an earlier caller): that is no reason to stop.
    platform::coInitializeSecurity(-1, kAuthenticationLevelPacketPrivacy, kImpersonationLevelImpersonate,
                                   kNoCapabilities);
    const Outcome result = runNamedTest(argc, argv);
    // NotRun shares 0 with success: a caller that sees only the exit code cannot tell a misspelled
    // test name from a passed test, and must read the log.
    return result == Outcome::Failed ? 1 : 0;
}

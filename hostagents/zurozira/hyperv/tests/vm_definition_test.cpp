// A machine's memory, processors and secure boot set from a record, seen in the machine's file.
#include "hostagents/zurozira/hyperv/hyperv_management_service.h"

#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/hyperv/testing/hyperv_wmi_host.h"
#include "hostagents/zurozira/model/records/virtual_machine.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// Names the machine's file on the test host and is also the record's uuid, by which the service
// finds the machine.
const char* const kResourcesUuid = "0b7a5f0e-0000-4000-8000-0000000000c3";

// Runs each test in both WMI namespaces; the parameter is true for the newer one. The host keeps a
// machine as lines of name=value, so a test sets the lines, calls the service and compares the
// whole text afterwards.
class MachineResourcesTest : public ::testing::TestWithParam<bool> {
protected:
    bool v2() const { return GetParam(); }
    // The method that changes resources is named differently in each namespace. The failure test
    // puts this name into a fail line to hit the call that the service makes there.
    std::string modifyMethod() const { return v2() ? "ModifyResourceSettings" : "ModifyVirtualSystemResources"; }
    // Holds the same values as the machine's file in the first test, so a case changes only what
    // its own function sets.
    std::shared_ptr<VirtualMachine> record() const
    {
        auto machine = std::make_shared<VirtualMachine>();
        machine->name = "vm1";
        machine->uuid = kResourcesUuid;
        machine->generation = 2;
        machine->memorySize = 1024;
        machine->processorCount = 1;
        return machine;
    }
    hyperv_testing::HypervWmiHost host{GetParam()};
};

// The last argument labels the instances V2 and V1 in the test names instead of numbering them.
INSTANTIATE_TEST_SUITE_P(Namespaces, MachineResourcesTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? std::string("V2") : std::string("V1"); });

TEST_P(MachineResourcesTest, WritesWhatTheRecordAsksFor)
{
    // The comparison is exact, so the order of lines counts: a changed value keeps its line, a new
    // setting is appended.
    const std::string machine = "name=vm1\ngeneration=2\nmemory=1024\nprocessors=1\n";
    // NUMA spanning is turned off with every change in the newer namespace.
    const std::string numa = v2() ? "virtualnuma=0\n" : "";
    // The function adapts a new record before the call. Settings left alone add no line:
    // reservation, limit and buffer appear only in the case that turns dynamic memory on.
    struct Case {
        const char* what;
        const char* resource;
        std::function<void(VirtualMachine&)> set;
        std::string expected;
    } cases[] = {
        {"memory alone", "Memory", [](VirtualMachine& m) { m.memorySize = 2048; },
         "name=vm1\ngeneration=2\nmemory=2048\nprocessors=1\n" + numa},
        {"dynamic memory", "Memory",
         [](VirtualMachine& m) {
             m.memorySize = 2048;
             m.dynamicMemoryEnabled = true;
             m.memoryReservation = 512;
             m.memoryLimit = 4096;
             m.targetMemoryBuffer = 20;
         },
         "name=vm1\ngeneration=2\nmemory=2048\nprocessors=1\n" + numa +
             "dynamicmemory=1\nreservation=512\nlimit=4096\ntargetmemorybuffer=20\n"},
        {"processors", "Processor",
         [](VirtualMachine& m) {
             m.processorCount = 4;
             m.limitProcessorFeatures = true;
         },
         "name=vm1\ngeneration=2\nmemory=1024\nprocessors=4\n" + numa + "limitprocessorfeatures=1\n"},
        // Secure boot is a generation 2 setting of the newer namespace.
        {"secure boot", "Memory", [](VirtualMachine& m) { m.secureBootEnabled = true; },
         machine + (v2() ? "secureboot=1\nvirtualnuma=0\n" : "")},
    };
    for (const Case& c : cases) {
        // Adding the machine again puts its file back to the starting lines, so no case builds on
        // the one before.
        host.addMachine(kResourcesUuid, machine);
        HypervManagementService service;
        core_testing::LogCapture log;
        auto asked = record();
        c.set(*asked);
        EXPECT_TRUE(service.addResourceToVirtualMachine(asked, c.resource)) << c.what << "\n" << log.text();
        EXPECT_EQ(host.machineFile(kResourcesUuid), c.expected) << c.what;
    }
}

// A refusal or a failed job of Hyper-V is a failure, and the machine keeps what it had.
TEST_P(MachineResourcesTest, RefusalsAndFailuresAreFailures)
{
    // The lines join the machine's file and make the host fail the change, once by returning 32775
    // and once through a job with 32768. The third case needs none, as the service itself refuses
    // the resource type.
    struct Case {
        std::string lines;
        std::string resource;
        std::string logged;
    } cases[] = {
        {"fail=" + modifyMethod() + " 32775\n", "Memory", " of vm vm1 was refused with return value 32775"},
        {"fail=" + modifyMethod() + " job 32768\n", "Processor", "Create virtual machine failed for vm vm1\n"},
        {"", "Disk", "resource type Disk is neither Memory nor Processor"},
    };
    for (const Case& c : cases) {
        // virtualnuma=0 is there from the start, so turning NUMA spanning off cannot alter the
        // text and the exact comparison below holds in both namespaces.
        const std::string machine = "name=vm1\nvirtualnuma=0\nmemory=1024\nprocessors=1\n" + c.lines;
        host.addMachine(kResourcesUuid, machine);
        HypervManagementService service;
        core_testing::LogCapture log;
        auto asked = record();
        // Memory and processors both differ from the file, so a change that got through would show
        // for either resource.
        asked->memorySize = 4096;
        asked->processorCount = 8;
        EXPECT_FALSE(service.addResourceToVirtualMachine(asked, c.resource)) << c.lines;
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        EXPECT_EQ(host.machineFile(kResourcesUuid), machine);
    }
    HypervManagementService service;
    core_testing::LogCapture log;
    auto missing = record();
    // A machine named vm1 is still on the host, but none has this uuid: a matching name is not
    // enough to be found.
    missing->uuid = "uuid-9";
    EXPECT_FALSE(service.addResourceToVirtualMachine(missing, "Memory"));
    EXPECT_NE(log.text().find("addResourceToVirtualMachine - Couldn't retrieve Virtual machine with name: vm1, uuid: "
                              "uuid-9\n"),
              std::string::npos)
        << log.text();
}

} // namespace

/*
 * Writes small machine configurations into a temporary drive C and checks what
 * getVMObjectFromVMConfig puts into a VirtualMachine record. The fixture makes a directory and
 * names it in ZUROZIRA_PLATFORM_ROOT, so that C:\vm\vm.xml resolves to drives/C/vm/vm.xml below
 * it. One test goes through accepted files and the values derived from them, the other through
 * files that are refused with 1 and leave the record as it was. The variable belongs to the whole
 * process, so only one such fixture can be active in it at a time.
 */
#include "hostagents/zurozira/hyperv/hyperv_management_service.h"

#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/model/records/virtual_machine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// The configuration reader needs no Hyper-V host.
class ConfigReader : public HypervManagementService {
public:
    ConfigReader() : HypervManagementService(WithoutConnection{}) {}
};

// A configuration with a synthetic and a legacy adapter; a display controller and an adapter that names itself
// before its instance are not adapters the reader takes.
std::string configuration(const std::string& properties, const std::string& dynamicMemory)
{
    // Both arguments are spliced in as raw XML: properties lands beside the name and may be empty,
    // dynamicMemory becomes the whole content of its element. An adapter's details stand outside
    // the manifest, in an element named after its instance between underscores. AB-12 has one in
    // upper case and one in lower case, so the result tells which of them was looked up.
    return "<?xml version=\"1.0\"?>\n<configuration>\n"
           "  <properties><name>from-config</name>" +
           properties +
           "</properties>\n"
           "  <settings><memory><bank><size>2048</size><limit>4096</limit><reservation>512</reservation>"
           "<target_memory_buffer>20</target_memory_buffer><dynamic_memory_enabled>" +
           dynamicMemory +
           "</dynamic_memory_enabled></bank></memory><processors><count>4</count></processors></settings>\n"
           "  <manifest>\n"
           "    <vdev00><device>x</device><instance>AB-12</instance><name>Microsoft Synthetic Ethernet Port</name>"
           "</vdev00>\n"
           "    <vdev01><instance>cd-34</instance><name>Emulated Ethernet Port</name></vdev01>\n"
           "    <vdev02><instance>ef-56</instance><name>Microsoft Synthetic Display Controller</name></vdev02>\n"
           "    <vdev03><name>Synthetic Ethernet Port</name><instance>gh-78</instance></vdev03>\n"
           "  </manifest>\n"
           "  <_AB-12_><FriendlyName>upper case</FriendlyName></_AB-12_>\n"
           "  <_ab-12_><FriendlyName>Net A</FriendlyName><MacAddress>00155D000001</MacAddress><PortName>p1</PortName>"
           "<SwitchName>External</SwitchName><Connection><AltSwitchName>Alt</AltSwitchName>"
           "<AltPortName>ap</AltPortName></Connection></_ab-12_>\n"
           "  <_cd-34_><FriendlyName>Legacy</FriendlyName><SwitchName>Internal</SwitchName></_cd-34_>\n"
           "  <_ef-56_><FriendlyName>display</FriendlyName></_ef-56_>\n"
           "  <_gh-78_><FriendlyName>late instance</FriendlyName></_gh-78_>\n"
           "</configuration>\n";
}

// The fixture prepares the folder but no file, so a test that writes nothing meets a missing
// configuration.
class VmConfigFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X in place, so the pattern has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/zur-vm-config-test.XXXXXX";
        root_ = ::mkdtemp(pattern);
        ::setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
        // Opening an ofstream creates a file but not its folders, so write() depends on this.
        fs::create_directories(root_ / "drives" / "C" / "vm");
    }
    void TearDown() override
    {
        // Tree and variable go together, or later tests in the process would resolve drive paths
        // into a deleted directory.
        fs::remove_all(root_);
        ::unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }
    // The stream is a temporary: it is flushed and closed at the end of the statement, before a
    // reader opens the file. Earlier content is replaced.
    void write(const std::string& text) { std::ofstream(root_ / "drives" / "C" / "vm" / "vm.xml") << text; }

    fs::path root_;
    ConfigReader reader_;
    // The file that write() fills, in the Windows form the reader is given.
    const std::string path_ = "C:\\vm\\vm.xml";
};

TEST_F(VmConfigFileTest, FillsTheRecord)
{
    // recordName is what the record holds before the read, properties and dynamicMemory go into
    // the file, and the rest is expected. Subtype 1 gives generation 2 and subtype 0 gives
    // generation 1; a missing subtype or the text x also gives 1. TRUE, true and 1 turn dynamic
    // memory on, False leaves it off. The file's name only fills an empty one, so "kept" stays.
    struct Case {
        const char* recordName;
        const char* properties;
        const char* dynamicMemory;
        const char* name;
        int64_t generation;
        bool dynamic;
    } cases[] = {
        {"", "<subtype>1</subtype>", "TRUE", "from-config", 2, true},
        {"kept", "<subtype>0</subtype>", "1", "kept", 1, false},
        {"", "", "true", "from-config", 1, true},
        {"", "<subtype>x</subtype>", "False", "from-config", 1, false},
    };
    for (const Case& c : cases) {
        write(configuration(c.properties, c.dynamicMemory));
        auto machine = std::make_shared<VirtualMachine>();
        machine->name = c.recordName;
        // No case expects 7, so the check passes only if the reader sets the generation even where
        // the file has no subtype.
        machine->generation = 7;
        machine->netInterfaces.resize(1);
        // With these stale values, a reader that only appended would fail twice: on a count of 3
        // instead of 2 and on the first name.
        machine->netInterfaces[0].name = "old";
        machine->netInterfaces[0].macAddress = "old mac";
        ASSERT_EQ(reader_.getVMObjectFromVMConfig(path_, machine), 0) << c.properties;
        EXPECT_EQ(machine->name, c.name) << c.properties;
        EXPECT_EQ(machine->generation, c.generation) << c.properties;
        EXPECT_EQ(machine->dynamicMemoryEnabled, c.dynamic) << c.dynamicMemory;
        EXPECT_EQ(machine->memorySize, 2048u);
        EXPECT_EQ(machine->memoryLimit, 4096u);
        EXPECT_EQ(machine->memoryReservation, 512u);
        EXPECT_EQ(machine->targetMemoryBuffer, 20u);
        EXPECT_EQ(machine->processorCount, 4u);

        // The first adapter overwrites the record's own, the second is appended; nothing else is an adapter.
        ASSERT_EQ(machine->netInterfaces.size(), 2u) << c.properties;
        const VmNetworkInterface& first = machine->netInterfaces[0];
        EXPECT_EQ(first.name, "Microsoft Synthetic Ethernet Port");
        // The instance is stored with the manifest's spelling, while its details are looked up in
        // lower case: AB-12 is kept, _ab-12_ is read.
        EXPECT_EQ(first.instance, "AB-12");
        EXPECT_EQ(first.friendlyName, "Net A") << "only the lower-cased element matches";
        EXPECT_EQ(first.macAddress, "00155D000001");
        EXPECT_EQ(first.portName, "p1");
        EXPECT_EQ(first.switchName, "External");
        EXPECT_EQ(first.altSwitchName, "Alt");
        EXPECT_EQ(first.altPortName, "ap");
        const VmNetworkInterface& second = machine->netInterfaces[1];
        EXPECT_EQ(second.name, "Emulated Ethernet Port");
        EXPECT_EQ(second.instance, "cd-34");
        EXPECT_EQ(second.friendlyName, "Legacy");
        EXPECT_EQ(second.switchName, "Internal");
        // The element _cd-34_ has no MacAddress, and an absent detail is an empty string, not an
        // error.
        EXPECT_EQ(second.macAddress, "");
    }
}

// A refused file must give 1, a logged reason and an unchanged record, so the caller can still use
// what it had.
TEST_F(VmConfigFileTest, FilesThatDescribeNoMachine)
{
    struct Case {
        const char* name;
        const char* text; // nullptr: no file
        const char* message;
    } cases[] = {
        {"missing", nullptr,
         "HypervManagementService::getVMObjectFromVMConfig: Couldn't open VM config file: C:\\vm\\vm.xml"},
        {"empty", "", "Invalid  xml string: "},
        {"not XML", "this is no configuration", "is not an XML document"},
    };
    for (const Case& c : cases) {
        std::error_code ignored;
        // Without this, the file of the preceding case would stand in for a missing one.
        fs::remove(root_ / "drives" / "C" / "vm" / "vm.xml", ignored);
        // The empty text still creates a file, of zero bytes, which is a different failure from
        // having no file.
        if (c.text)
            write(c.text);
        auto machine = std::make_shared<VirtualMachine>();
        machine->name = "vm";
        machine->generation = 2;
        machine->memorySize = 99;
        // Capturing starts anew in each round, so a message of an earlier case cannot satisfy the
        // search below.
        core_testing::LogCapture log;
        EXPECT_EQ(reader_.getVMObjectFromVMConfig(path_, machine), 1) << c.name;
        EXPECT_NE(log.text().find(c.message), std::string::npos) << c.name << "\n" << log.text();
        EXPECT_EQ(machine->name, "vm") << c.name;
        EXPECT_EQ(machine->generation, 2) << c.name;
        EXPECT_EQ(machine->memorySize, 99u) << c.name;
    }
}

} // namespace

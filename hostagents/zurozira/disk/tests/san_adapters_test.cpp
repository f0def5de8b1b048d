/*
 * Checks how the manager lists the host's iSCSI initiator and Fibre Channel ports, and how an
 * entry becomes XML. The host is built from files under a temporary root: an empty file in
 * System32 makes a library count as installed, and text files under iscsi and fc describe the
 * initiator and the adapters. A query goes through the library first and, when that fails and VDS
 * is in use, through VDS; return codes and captured log lines show which way was taken. The Fibre
 * Channel library way needs initialize() beforehand, while the iSCSI queries run here without it.
 */
#include "hostagents/platform/faults.h"
#include "hostagents/platform/module_table.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/common/testing/xml_lint.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// The manager with its enumeration left out: these tests need only its libraries and its VDS flag.
class AdapterManager : public OsdepVdsManager {
public:
    int reenumerate(bool, bool, bool, bool) override { return 0; }
};

std::string attribute(const std::string& document, const std::string& name)
{
    XmlCommand parsed;
    parsed.parse(document);
    return parsed.getAttribute(name, "<none>");
}

class SanAdaptersTest : public ::testing::Test {
protected:
    // The root must exist first, because system32() dereferences root_.
    void SetUp() override
    {
        root_.emplace("san-adapters");
        fs::create_directories(system32());
        log_.emplace();
    }
    // Faults are set through free functions and not held by the fixture, so they are cleared here
    // to keep them from reaching the next test.
    void TearDown() override
    {
        platform::clearFaults();
        log_.reset();
        root_.reset();
    }
    fs::path system32() { return root_->path() / "drives" / "C" / "Windows" / "System32"; }
    void install(const char* library) { std::ofstream(system32() / library); }
    // The parent folder is created first because ofstream makes no directories. An existing file
    // is truncated, so a loop can write the same path again with new content.
    void write(const std::string& relative, const std::string& text)
    {
        fs::create_directories((root_->path() / relative).parent_path());
        std::ofstream(root_->path() / relative) << text;
    }
    bool logged(const std::string& text) { return log_->text().find(text) != std::string::npos; }

    std::optional<core_testing::TempPlatformRoot> root_;
    std::optional<core_testing::LogCapture> log_;
};

TEST_F(SanAdaptersTest, TheInitiatorIsListedAndItsElementHasNoPortalAddress)
{
    install("iscsidsc.dll");
    write("iscsi/initiator.conf", "nodename=iqn.1991-05.com.microsoft:host7.example.com\n");
    AdapterManager manager;
    // The list starts with a stale entry, so the size of 1 below also proves that the query
    // replaces what the caller passed in.
    std::vector<IscsiAdapterInfo> adapters{IscsiAdapterInfo{"stale", "", 0}};
    ASSERT_EQ(manager.queryIscsiAdapters(adapters), 0);
    ASSERT_EQ(adapters.size(), 1u);
    EXPECT_EQ(adapters[0].initiatorName, "iqn.1991-05.com.microsoft:host7.example.com");

    std::string xml;
    EXPECT_EQ(OsdepVdsManager::buildIscsiAdapterXml(adapters[0], xml), 0);
    EXPECT_TRUE(common_testing::passesXmllint(xml)) << xml;
    EXPECT_EQ(attribute(xml, "initiatorname"), "iqn.1991-05.com.microsoft:host7.example.com");
    EXPECT_EQ(attribute(xml, "portalport"), "0");
    EXPECT_EQ(attribute(xml, "portalip"), "<none>");
}

TEST_F(SanAdaptersTest, InitiatorFailuresGiveTheirCodes)
{
    // Without VDS the library's failure is the final answer, 697. With VDS in use the second way
    // is tried as well, and when it fails too the code becomes 728. A null line means that no log
    // text is checked for that case.
    struct Case {
        const char* name;
        bool installed;
        bool running;
        bool vds;
        int result;
        const char* line;
    } cases[] = {
        {"not installed, no VDS", false, true, false, 697, nullptr},
        {"not installed, VDS", false, true, true, 728,
         "queryIscsiAdapters - queryIscsiAdaptersLIB failed. Trying VDS way"},
        {"stopped, no VDS", true, false, false, 697,
         "queryIscsiAdaptersLIB - MS Initiator not running. May have 3rd Party iSCSI initiator"},
        {"stopped, VDS", true, false, true, 728,
         "queryIscsiAdaptersVDS - GetInitiatorName failed with error 0x80042400. May have 3rd Party iSCSI Initiator"},
    };
    for (const Case& c : cases) {
        // Emptying System32 removes the library that an earlier case may have installed.
        fs::remove_all(system32());
        fs::create_directories(system32());
        if (c.installed)
            install("iscsidsc.dll");
        write("iscsi/initiator.conf", c.running ? "nodename=iqn.x\n" : "nodename=iqn.x\nrunning=false\n");
        // A new capture per case keeps a line logged by an earlier case from satisfying this one.
        log_.emplace();
        AdapterManager manager;
        if (c.vds)
            manager.setVdsInUse();
        std::vector<IscsiAdapterInfo> adapters;
        EXPECT_EQ(manager.queryIscsiAdapters(adapters), c.result) << c.name;
        EXPECT_TRUE(adapters.empty()) << c.name;
        if (c.line) {
            EXPECT_TRUE(logged(c.line)) << c.name << "\n" << log_->text();
        }
    }
}

TEST_F(SanAdaptersTest, TheVdsRoadNamesTheInitiatorAndAMissingInterfaceIsUnsupported)
{
    install("iscsidsc.dll");
    write("iscsi/initiator.conf", "nodename=iqn.vds\n");
    AdapterManager manager;
    manager.setVdsInUse();
    std::vector<IscsiAdapterInfo> adapters;
    ASSERT_EQ(manager.queryIscsiAdaptersVDS(adapters), 0);
    ASSERT_EQ(adapters.size(), 1u);
    EXPECT_EQ(adapters[0].initiatorName, "iqn.vds");

    // 0x80004002 is E_NOINTERFACE, which is reported as unsupported, 697. Another failure of the
    // same call, such as E_FAIL below, gives -1.
    platform::setFault("QueryInterface(IVdsServiceIscsi)", 0x80004002);
    adapters.clear();
    EXPECT_EQ(manager.queryIscsiAdaptersVDS(adapters), 697);
    platform::clearFaults();
    platform::setFault("QueryInterface(IVdsServiceIscsi)", 0x80004005);
    EXPECT_EQ(manager.queryIscsiAdaptersVDS(adapters), -1);
    EXPECT_TRUE(adapters.empty());
}

TEST_F(SanAdaptersTest, PortsOfTheAdaptersWithTheirNamesAndStates)
{
    install("HbaApi.dll");
    // The names are written with colons, in lower and in upper case, and all must come out as 16
    // upper-case digits without separators.
    write("fc/hba0", "Manufacturer=Maker\nNodeWWN=20:00:00:24:ff:3a:5b:7c\nNumberOfPorts=3\n"
                     "Port0WWN=21:00:00:24:FF:3A:5B:7C\nPort0State=1\n"
                     "Port1WWN=21000024ff3a5b7d\nPort1State=2\n"
                     "Port2WWN=21000024ff3a5b7e\nPort2State=3\n");
    write("fc/hba1", "NodeWWN=2000000000000001\nAttributesStatus=2\nPort0WWN=2100000000000001\n");
    AdapterManager manager;
    ASSERT_EQ(manager.initialize(), 0);
    std::vector<HbaPortInfo> ports;
    ASSERT_EQ(manager.queryFcHbaPorts(ports), 0);
    ASSERT_EQ(ports.size(), 3u); // the adapter that does not support the attributes call is passed over
    const char* names[] = {"21000024FF3A5B7C", "21000024FF3A5B7D", "21000024FF3A5B7E"};
    // The states 1, 2 and 3 in the adapter file arrive as 0, 2 and 1. Only 2 is shown as "online"
    // in the XML; 0 and 1 both read "offline".
    const int32_t states[] = {0, 2, 1};
    const char* status[] = {"offline", "online", "offline"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(ports[i].nodeName, "20000024FF3A5B7C");
        EXPECT_EQ(ports[i].portName, names[i]);
        EXPECT_EQ(ports[i].portState, states[i]);
        std::string xml;
        EXPECT_EQ(OsdepVdsManager::buildHbaPortXml(ports[i], xml), 0);
        EXPECT_TRUE(common_testing::passesXmllint(xml)) << xml;
        EXPECT_EQ(attribute(xml, "portname"), names[i]);
        EXPECT_EQ(attribute(xml, "status"), status[i]);
        // These attributes stay out of the XML altogether, even though the adapter file names a
        // manufacturer.
        for (const char* absent : {"vendor", "model", "firmware"})
            EXPECT_EQ(attribute(xml, absent), "<none>") << absent;
    }
    EXPECT_TRUE(logged("queryFcHbaPortsLIB - Found Hba Port with Node=20000024FF3A5B7C and Port=21000024FF3A5B7D "
                       "status=2"));

    // The VDS road reads the same ports.
    ports.clear();
    ASSERT_EQ(manager.queryFcHbaPortsVDS(ports), 0);
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[0].portName, "21000024FF3A5B7C");
    EXPECT_EQ(ports[1].portState, 2);
    EXPECT_EQ(manager.uninitialize(), 0);
}

TEST_F(SanAdaptersTest, WithoutPortsTheAnswerDependsOnVds)
{
    install("HbaApi.dll");
    {
        AdapterManager manager;
        ASSERT_EQ(manager.initialize(), 0);
        std::vector<HbaPortInfo> ports;
        // No fc folder exists yet, so the library is loaded but has no port to report.
        EXPECT_EQ(manager.queryFcHbaPorts(ports), 697);
        EXPECT_TRUE(ports.empty());
        // With VDS in use VDS is asked instead; it finds no port either, and that is no failure.
        manager.setVdsInUse();
        EXPECT_EQ(manager.queryFcHbaPorts(ports), 0);
        EXPECT_TRUE(logged("queryFcHbaPorts - queryFcHbaPortsLIB failed. Trying VDS way"));
        manager.uninitialize();
    }
    // A port that VDS cannot read fails the call; the others stay listed.
    write("fc/hba0", "NodeWWN=2000000000000001\nPort0WWN=2100000000000001\nPort1WWN=2100000000000002\n");
    // This manager is deliberately not initialized: the library query must then fail, while the
    // VDS query below still works.
    AdapterManager manager;
    std::vector<HbaPortInfo> ports;
    EXPECT_EQ(manager.queryFcHbaPortsLIB(ports), -1); // the library was never loaded
    EXPECT_TRUE(logged("queryFcHbaPortsLIB - HbaApi.dll not available"));
    // The fault strikes the second use only, so Port0 is read and kept, and Port1 makes the call
    // return -1.
    platform::setFault("GetProperties(IVdsHbaPort)", 0x80004005, 2);
    EXPECT_EQ(manager.queryFcHbaPortsVDS(ports), -1);
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].portName, "2100000000000001");
}

} // namespace

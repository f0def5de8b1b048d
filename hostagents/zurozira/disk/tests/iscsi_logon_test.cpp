/*
 * Logs on to and off from iSCSI targets through OsdepVdsManager, with the initiator simulated by
 * text files in the iscsi directory. targets.conf describes the targets, their portals and disks,
 * and the tests seed or read the session, persistent and portal files to see what a call left
 * behind. The manager must be initialised once the library file is in place; a manager without
 * that step serves to test the answer when the library is not loaded. The splitting of portal
 * texts is tested by itself, and refused library calls come from armed faults.
 */
#include "hostagents/platform/faults.h"
#include "hostagents/platform/module_table.h"
#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/testing/sim_disk_images.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Re-enumeration answers success at once and leaves the disks alone, so a test that wants a disk
// to appear has to rescan the bus itself.
class LibraryManager : public OsdepVdsManager {
public:
    int reenumerate(bool, bool, bool, bool) override { return 0; }
};

class IscsiLogonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_.emplace("iscsi-logon");
        fs::create_directories(root_->path() / "drives" / "C" / "Windows" / "System32");
        // An empty file is enough to stand for the library, but it has to exist before
        // initialize() runs at the end of SetUp.
        std::ofstream(root_->path() / "drives" / "C" / "Windows" / "System32" / "iscsidsc.dll");
        write("targets.conf", "iqn.2020-01.appliance:t1 portal=10.0.0.5:3260 portal=10.0.0.6:3260 disks=3\n"
                              "iqn.2020-01.appliance:t2 portal=10.0.0.5:3262\n");
        platform::testing::writeMbrDisk(root_->path().string(), 3, 64ull << 20, 0x1234, {});
        // Disk 3 starts absent, so its arrival can be put down to the log-on and the rescan.
        platform::testing::writeSideRecord(root_->path().string(), 3, "present=false\n");
        log_.emplace();
        ASSERT_EQ(manager_.initialize(), 0);
    }
    void TearDown() override
    {
        // Runs first, while the platform root and the log capture the manager was initialised with
        // still exist.
        manager_.uninitialize();
        platform::clearFaults();
        log_.reset();
        root_.reset();
    }
    void write(const std::string& file, const std::string& text)
    {
        fs::create_directories(root_->path() / "iscsi");
        std::ofstream(root_->path() / "iscsi" / file) << text;
    }
    std::string read(const std::string& file)
    {
        std::ifstream in(root_->path() / "iscsi" / file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Reads the simulated store directly, not the manager. EXPECT_TRUE is used because the ASSERT
    // macros return without a value and do not compile in a function that returns one.
    platform::SimDiskRecord disk3()
    {
        platform::SimDiskRecord record;
        EXPECT_TRUE(platform::readSimDiskRecord(3, record));
        return record;
    }
    bool logged(const std::string& text) { return log_->text().find(text) != std::string::npos; }

    // These follow the pattern of the simulated initiator's own ids, where the low part counts up:
    // a log-on with all three present gets number 4.
    static constexpr const char* kBroken = "ffffe00000000000-0000000000000001";
    static constexpr const char* kOther = "ffffe00000000000-0000000000000002";
    static constexpr const char* kSame = "ffffe00000000000-0000000000000003";

    std::optional<core_testing::TempPlatformRoot> root_;
    std::optional<core_testing::LogCapture> log_;
    LibraryManager manager_;
};

TEST(IscsiPortalTest, PortalTextsSplitIntoAddressAndPort)
{
    // The port is read up to the first character that is not a digit, so 3262,1 gives 3262 and
    // 12ab gives 12, and a bare colon gives the default 3260. 65536 is one more than a uint16_t
    // holds and is refused. Without a colon the address stays empty.
    struct Case {
        const char* portal;
        bool ok;
        const char* address;
        uint16_t port;
    } cases[] = {
        {"10.0.0.5:3261", true, "10.0.0.5", 3261}, {"10.0.0.5", true, "", 3260},
        {"10.0.0.5:", true, "10.0.0.5", 3260},     {"10.0.0.5:3262,1", true, "10.0.0.5", 3262},
        {"host:12ab", true, "host", 12},           {"10.0.0.5:65536", false, "", 0},
    };
    for (const Case& c : cases) {
        std::string address;
        uint16_t port = 0;
        ASSERT_EQ(OsdepVdsManager::splitIscsiPortal(c.portal, address, port), c.ok) << c.portal;
        // After a refusal the outputs carry no promise, so they are not looked at.
        if (c.ok) {
            EXPECT_EQ(address, c.address) << c.portal;
            EXPECT_EQ(port, c.port) << c.portal;
        }
    }
}

TEST_F(IscsiLogonTest, ALogOnPresentsTheTargetsDisksAndIsMadePersistent)
{
    // The upper-case name still finds t1 and the empty port becomes 3260. The files get the
    // spelling of targets.conf, while the log quotes the arguments as passed.
    ASSERT_EQ(manager_.LogonIscsiTarget("IQN.2020-01.APPLIANCE:T1", "10.0.0.5:", false), 0);
    EXPECT_EQ(read("sessions.conf"), "ffffe00000000000-0000000000000001 iqn.2020-01.appliance:t1 10.0.0.5:3260\n");
    EXPECT_EQ(read("persistent.conf"), "iqn.2020-01.appliance:t1 10.0.0.5:3260\n");
    EXPECT_EQ(read("portals.conf"), "10.0.0.5:3260\n");
    EXPECT_TRUE(logged("LogonIscsiTarget - target IQN.2020-01.APPLIANCE:T1 portal 10.0.0.5:"));

    // The disk arrives with the next bus rescan, and goes with the log-off.
    EXPECT_FALSE(disk3().present);
    ASSERT_TRUE(platform::rescanSimDiskBus());
    EXPECT_TRUE(disk3().present);
    // The last argument turns the call into a log-off. The ,1 after the port is ignored, so the
    // text still matches the session on 3260.
    ASSERT_EQ(manager_.LogonIscsiTarget("iqn.2020-01.appliance:t1", "10.0.0.5:3260,1", true), 0);
    EXPECT_EQ(read("sessions.conf"), "");
    EXPECT_FALSE(disk3().present);
}

TEST_F(IscsiLogonTest, SessionsOfTheTargetAreSortedByPortalAndState)
{
    // A broken session of the target, one on its other portal, and one of another target on the same address.
    write("sessions.conf", std::string(kBroken) + " iqn.2020-01.appliance:t1\n" + kOther +
                               " iqn.2020-01.appliance:t1 10.0.0.6:3260\n" + kSame +
                               " iqn.2020-01.appliance:t2 10.0.0.5:3262\n");
    ASSERT_EQ(manager_.LogonIscsiTarget("iqn.2020-01.appliance:t1", "10.0.0.5:3260", false), 0);
    EXPECT_TRUE(logged("LogonIscsiTarget - Found a bad session with: iqn.2020-01.appliance:t1"));
    EXPECT_EQ(read("sessions.conf"), std::string(kOther) + " iqn.2020-01.appliance:t1 10.0.0.6:3260\n" + kSame +
                                         " iqn.2020-01.appliance:t2 10.0.0.5:3262\n" +
                                         "ffffe00000000000-0000000000000004 iqn.2020-01.appliance:t1 10.0.0.5:3260\n");

    // Already logged on through the same address (in other letters) and port: only the persistent log-on again.
    std::string before = read("sessions.conf");
    ASSERT_EQ(manager_.LogonIscsiTarget("iqn.2020-01.appliance:T2", "10.0.0.5:3262", false), 0);
    EXPECT_TRUE(logged("GetIscsiSessionList Found existing session with target portal"));
    EXPECT_EQ(read("sessions.conf"), before);
    // A search and not a comparison of the whole file, because the first log-on has already
    // written its own line for t1.
    EXPECT_NE(read("persistent.conf").find("iqn.2020-01.appliance:t2 10.0.0.5:3262"), std::string::npos);
}

TEST_F(IscsiLogonTest, ALogOffWithoutASessionOnThePortalChangesNothing)
{
    std::string sessions =
        std::string(kBroken) + " iqn.2020-01.appliance:t1\n" + kOther + " iqn.2020-01.appliance:t1 10.0.0.6:3260\n";
    write("sessions.conf", sessions);
    EXPECT_EQ(manager_.LogonIscsiTarget("iqn.2020-01.appliance:t1", "10.0.0.5:3260", true), 0);
    EXPECT_EQ(read("sessions.conf"), sessions);
    // With the session, the broken one goes too.
    EXPECT_EQ(manager_.LogonIscsiTarget("iqn.2020-01.appliance:t1", "10.0.0.6:", true), 0);
    EXPECT_EQ(read("sessions.conf"), "");
}

TEST_F(IscsiLogonTest, FailuresAndTheirResults)
{
    // The use number picks which call fails. LoginIScsiTargetA is called first for the session and
    // then to make it persistent, so use 1 hits the log-on and use 2 the persistence. Only a
    // refused log-on gives -1; a failure to persist is logged and the result stays 0. A target
    // already logged in, 0xEFFF003F, counts as success too.
    struct Case {
        const char* name;
        const char* faultCall;
        uint32_t code;
        unsigned use;
        const char* portal;
        int result;
        const char* line;
    } cases[] = {
        {"already logged in", "LoginIScsiTargetA", 0xEFFF003F, 1, "10.0.0.5:3260", 0, nullptr},
        {"persistent log-on refused", "LoginIScsiTargetA", 0xEFFF0001, 2, "10.0.0.5:3260", 0,
         "LogonIscsiTarget - target iqn.2020-01.appliance:t1 portal 10.0.0.5:3260 failed to make persistent: "
         "ISDSC_NON_SPECIFIC_ERROR"},
        {"log-on refused", "LoginIScsiTargetA", 0xEFFF0002, 1, "10.0.0.5:3260", -1,
         "LogonIscsiTarget - target iqn.2020-01.appliance:t1 portal 10.0.0.5:3260 failed: ISDSC_LOGIN_FAILED"},
        {"session list", "GetIScsiSessionListA", 0xEFFF0001, 0, "10.0.0.5:3260", -1,
         "LogonIscsiTarget - GetIscsiSessionList failed: ISDSC_NON_SPECIFIC_ERROR"},
        {"portal unreachable", nullptr, 0, 0, "10.0.0.9:3260", -1,
         "LogonIscsiTarget - AddIscsiSendTargetPortal to 10.0.0.9:3260 failed: ISDSC_CONNECTION_FAILED"},
        {"address too long", nullptr, 0, 0, nullptr, -1, "is longer than 255 characters"},
    };
    for (const Case& c : cases) {
        // A session left by a successful case would be found as an existing one, and the next case
        // would never reach the log-on it wants to fail. Removing a file that is not there is no
        // error.
        fs::remove(root_->path() / "iscsi" / "sessions.conf");
        platform::clearFaults();
        if (c.faultCall)
            platform::setFault(c.faultCall, c.code, c.use);
        log_.emplace();
        // A null portal stands for an address of 256 characters, one more than the limit named in
        // the expected line.
        std::string portal = c.portal ? c.portal : std::string(256, 'a') + ":3260";
        EXPECT_EQ(manager_.LogonIscsiTarget("iqn.2020-01.appliance:t1", portal, false), c.result) << c.name;
        if (c.line) {
            EXPECT_TRUE(logged(c.line)) << c.name << "\n" << log_->text();
        }
    }

    // Without the library nothing is tried.
    LibraryManager unloaded;
    // initialize() was never called on this manager, so the library is not loaded although its
    // file exists. The result 728 sets this apart from the -1 of a failed log-on.
    EXPECT_EQ(unloaded.LogonIscsiTarget("iqn.2020-01.appliance:t1", "10.0.0.5:3260", false), 728);
    EXPECT_TRUE(logged("LogonIscsiTarget - IscsiDsc.dll not loaded. Microsoft Iscsi Initiator is not installed. May "
                       "have 3rd Party iSCSI initiator"));
}

} // namespace

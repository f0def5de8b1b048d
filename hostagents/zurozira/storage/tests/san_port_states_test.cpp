// The SAN-port, iSCSI log-on and stale-device operations of the storage-management job, run whole on a socket
// session as the appliance sees them.
#include "hostagents/zurozira/storage/san_port_states.h"

#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/testing/sim_disk_images.h"
#include "hostagents/zurozira/common/error_catalogue.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/storage/tests/storage_job_test_host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace storage_job_testing;

// Builds the two attributes in the order the replies carry them, errorcode then message, and ends
// in a space so that opcode can follow directly. The text comes from getErrorMessage, so a changed
// catalogue message does not break the expected replies.
std::string failedDetails(int code)
{
    return "errorcode=\"" + std::to_string(code) + "\" message=\"" + getErrorMessage(code) + "\" ";
}

// The name is the tail of both world wide names: "AA" gives node 20000000C9AA and port
// 10000000C9AA, as kPortOnline spells them. The other fields are fixed, so a change here has to be
// made in the two port constants too.
HbaPortInfo hbaPort(const std::string& name, int32_t state)
{
    HbaPortInfo port;
    port.nodeName = "20000000C9" + name;
    port.portName = "10000000C9" + name;
    port.vendor = "Emulex";
    port.model = "LPe12002";
    port.firmware = "2.01A12";
    port.portState = state;
    return port;
}

IscsiAdapterInfo iscsiAdapter(const std::string& name, const std::string& address, uint32_t port)
{
    IscsiAdapterInfo adapter;
    adapter.initiatorName = name;
    adapter.portalAddress = address;
    adapter.portalPort = port;
    return adapter;
}

const char kAdapterA[] = "<IscsiAdapter initiatorname=\"iqn.1991-05.com.example:host-a\" portalip=\"10.0.0.1\" "
                         "portalport=\"3260\"/>";
// An adapter with an empty portal address has no portalip attribute at all, while a port of 0 is
// still written.
const char kAdapterB[] = "<IscsiAdapter initiatorname=\"iqn.1991-05.com.example:host-b\" portalport=\"0\"/>";
// Port state 2 is written as "online"; kPortOffline below is the same element for suffix BB with
// state 3.
const char kPortOnline[] = "<HBAPort firmware=\"2.01A12\" model=\"LPe12002\" nodename=\"20000000C9AA\" "
                           "portname=\"10000000C9AA\" status=\"online\" vendor=\"Emulex\"/>";
const char kPortOffline[] = "<HBAPort firmware=\"2.01A12\" model=\"LPe12002\" nodename=\"20000000C9BB\" "
                            "portname=\"10000000C9BB\" status=\"offline\" vendor=\"Emulex\"/>";

class SanPortsTest : public StorageJobTest {
protected:
    // The reply to a "getsanports" request (with the attributes given) on a host of the version given.
    std::string sanPortsReply(const std::string& attributes = "", const char* osVersion = nullptr)
    {
        // The job comes first because the version file goes under the root of the link it makes,
        // and the file has to be there before the request runs.
        makeJob({});
        if (osVersion != nullptr)
            std::ofstream(link_->host().root() + "/os_version.txt") << osVersion;
        const Lines messages = runMade("<storagemgmt opcode=\"getsanports\"" + attributes + "/>");
        // An EXPECT, since the ASSERT macros of googletest return without a value and cannot stand
        // in a function that returns a string. The next line therefore guards against an empty
        // list itself.
        EXPECT_EQ(1u, messages.size());
        return messages.empty() ? std::string() : messages[0];
    }
};

// Code 697 from one query counts as nothing found and spoils nothing if the other query finds
// something. Any other nonzero code is reported, as "partial" when a list was found and as
// "failed" when none was. With 697 from both the reply is "failed" with 697.
TEST_F(SanPortsTest, TheRepliesByTheCodesOfBothQueries)
{
    struct Row {
        const char* name;
        int fcCode;
        std::vector<HbaPortInfo> ports;
        int iscsiCode;
        std::vector<IscsiAdapterInfo> adapters;
        std::string reply;
        int quit;
    };
    const std::vector<IscsiAdapterInfo> oneAdapter = {iscsiAdapter("iqn.1991-05.com.example:host-a", "10.0.0.1", 3260)};
    const std::vector<HbaPortInfo> onePort = {hbaPort("AA", 2)};
    const std::string adapters = std::string("<IscsiAdapters>") + kAdapterA + "</IscsiAdapters>";
    const std::string ports = std::string("<HBAPorts>") + kPortOnline + "</HBAPorts>";
    // A worked case: codes 31 and 0 with one adapter give "partial" with error 31 and the adapter
    // list, while 697 and 0 with the same adapter give a plain OK without error attributes.
    const Row rows[] = {
        {"no Fibre Channel, an initiator",
         697,
         {},
         0,
         oneAdapter,
         document("<storagemgmt opcode=\"getsanports\" value=\"OK\">" + adapters + "</storagemgmt>"),
         0},
        {"neither",
         697,
         {},
         697,
         {},
         document("<storagemgmt " + failedDetails(697) + "opcode=\"getsanports\" value=\"failed\"/>"),
         1},
        {"Fibre Channel failed, an initiator found",
         31,
         {},
         0,
         oneAdapter,
         document("<storagemgmt " + failedDetails(31) + "opcode=\"getsanports\" value=\"partial\">" + adapters +
                  "</storagemgmt>"),
         1},
        {"ports, no initiator",
         0,
         onePort,
         697,
         {},
         document("<storagemgmt opcode=\"getsanports\" value=\"OK\">" + ports + "</storagemgmt>"),
         0},
        {"ports, the initiator query failed",
         0,
         onePort,
         1168,
         {},
         document("<storagemgmt " + failedDetails(1168) + "opcode=\"getsanports\" value=\"partial\">" + ports +
                  "</storagemgmt>"),
         1},
        {"no ports, the initiator query failed",
         697,
         {},
         1168,
         {},
         document("<storagemgmt " + failedDetails(1168) + "opcode=\"getsanports\" value=\"failed\"/>"),
         1},
        {"Fibre Channel failed, nothing found",
         -1,
         {},
         697,
         {},
         document("<storagemgmt " + failedDetails(-1) + "opcode=\"getsanports\" value=\"failed\"/>"),
         1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Both codes and both lists are set anew for each row, the zeros and empty lists too, so
        // that nothing of the row before is left in the fakes.
        journal_.failWith("queryFcHbaPorts", row.fcCode);
        journal_.failWith("queryIscsiAdapters", row.iscsiCode);
        diskManager_.hbaPorts = row.ports;
        diskManager_.iscsiAdapters = row.adapters;
        EXPECT_EQ(row.reply, sanPortsReply());
        // A one-element list: the job has to quit exactly once, with 0 for OK and 1 for "partial"
        // as well as "failed".
        EXPECT_EQ(std::vector<int>{row.quit}, controller_->quits);
        // The expected walk ends in phase 22 for a quit of 0 and in phase 6 otherwise, so a
        // partial reply takes the failure path although it carries a list.
        EXPECT_EQ(walk(1, row.quit == 0 ? 22 : 6), controller_->phases);
    }
}

TEST_F(SanPortsTest, BothListsAreWrittenPortsFirstEachInReverseOrder)
{
    // The ports go in as AA, BB and the adapters as host-a, host-b; the reply has BB before AA and
    // host-b before host-a. The differing states also show that each status stays with its own
    // port.
    diskManager_.hbaPorts = {hbaPort("AA", 2), hbaPort("BB", 3)};
    diskManager_.iscsiAdapters = {iscsiAdapter("iqn.1991-05.com.example:host-a", "10.0.0.1", 3260),
                                  iscsiAdapter("iqn.1991-05.com.example:host-b", "", 0)};
    EXPECT_EQ(document(std::string("<storagemgmt opcode=\"getsanports\" value=\"OK\"><HBAPorts>") + kPortOffline +
                       kPortOnline + "</HBAPorts><IscsiAdapters>" + kAdapterB + kAdapterA +
                       "</IscsiAdapters></storagemgmt>"),
              sanPortsReply());
    // The counts in the log come from the same lists as the reply, two of each here.
    EXPECT_NE(std::string::npos, log_.text().find("Found 2 hba ports "));
    EXPECT_NE(std::string::npos, log_.text().find("Found 2 iscsi adapters "));
    EXPECT_NE(std::string::npos, log_.text().find("GetIscsiAdapters: Sending XML response to the client: "));
}

TEST_F(SanPortsTest, AWindowsServer2012HostListsInitiatorsOnlyWhenAskedTo)
{
    diskManager_.hbaPorts = {hbaPort("AA", 2)};
    diskManager_.iscsiAdapters = {iscsiAdapter("iqn.1991-05.com.example:host-a", "10.0.0.1", 3260)};
    // Windows Server 2012 reports version 6.2. The product type is needed as well, because Windows
    // 8 has the same version number and 3 marks a server.
    const char* server2012 = "Major=6\nMinor=2\nProductType=3\n";
    EXPECT_EQ(document(std::string("<storagemgmt opcode=\"getsanports\" value=\"OK\"><HBAPorts>") + kPortOnline +
                       "</HBAPorts></storagemgmt>"),
              sanPortsReply("", server2012));
    // The reply alone could not tell a skipped query from an empty result, so the journal is
    // asked. This has to come before the second request below, which does query the adapters.
    EXPECT_TRUE(journal_.contains("queryFcHbaPorts"));
    EXPECT_FALSE(journal_.contains("queryIscsiAdapters"));

    // The attribute text starts with a space because sanPortsReply appends it directly after the
    // closing quote of the opcode.
    const std::string both = sanPortsReply(" fetchiscsi=\"true\"", server2012);
    EXPECT_NE(std::string::npos, both.find("<IscsiAdapters>")) << both;
    EXPECT_NE(std::string::npos, both.find("<HBAPorts>")) << both;
}

// The log-on through the disk manager of this platform, over the iSCSI initiator of the platform root.
class IscsiLogonJobTest : public StorageJobTest {
protected:
    // Re-enumeration does nothing and reports success, so a log-on by itself cannot make the
    // target's disks appear. The tests rescan the simulated bus themselves and can look at the
    // state before and after.
    class InitiatorManager : public OsdepVdsManager {
    public:
        int reenumerate(bool, bool, bool, bool) override { return 0; }
    };

    void SetUp() override
    {
        // The simulated Windows drive, the iSCSI configuration and the disk all live under this
        // job's root, so the job is made before them and logonReply runs that same job.
        makeJob({});
        const fs::path root = link_->host().root();
        fs::create_directories(root / "drives/C/Windows/System32");
        // The file is left empty; it is there for its presence in System32 alone.
        std::ofstream(root / "drives/C/Windows/System32/iscsidsc.dll");
        fs::create_directories(root / "iscsi");
        // The target t1 owns disk 3, the same number that gets an image and a side record below
        // and that diskPresent reads.
        std::ofstream(root / "iscsi/targets.conf") << "iqn.2020-01.appliance:t1 portal=10.0.0.5:3260 disks=3\n";
        platform::testing::writeMbrDisk(root.string(), 3, 64ull << 20, 0x1234, {});
        // The disk starts out absent, although its image exists, so that its arrival after a
        // log-on can be seen.
        platform::testing::writeSideRecord(root.string(), 3, "present=false\n");
        ASSERT_EQ(0, manager_.initialize());
        // The job's disk operations go to the real manager from here on, once it has been
        // initialized on the prepared root.
        setVdsManager(&manager_);
    }
    void TearDown() override
    {
        // The fixture's fake is put back before the manager is shut down, so that the job code is
        // not left pointing at a manager that is uninitialized and, soon after, destroyed with the
        // fixture.
        setVdsManager(&diskManager_);
        manager_.uninitialize();
        StorageJobTest::TearDown();
    }

    // The reply to a "logoniscsitarget" request with these attributes, on the link made last.
    std::string logonReply(const std::string& attributes)
    {
        // Makes no job of its own, so that the files and disk prepared in SetUp stay in use. A
        // test that sends more than one request has to call makeJob between them.
        const Lines messages = runMade("<storagemgmt opcode=\"logoniscsitarget\" " + attributes + "/>");
        EXPECT_EQ(1u, messages.size());
        return messages.empty() ? std::string() : messages[0];
    }
    // A file that does not exist reads as empty text, so a comparison with "" holds both for a
    // missing file and for one that was emptied.
    std::string iscsiFile(const std::string& name)
    {
        std::ifstream in(fs::path(link_->host().root()) / "iscsi" / name);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool diskPresent()
    {
        platform::SimDiskRecord record;
        EXPECT_TRUE(platform::readSimDiskRecord(3, record));
        return record.present;
    }
    InitiatorManager manager_;
};

TEST_F(IscsiLogonJobTest, ALogOnMakesTheTargetsDisksArriveOnTheNextRescan)
{
    EXPECT_EQ(reply("logoniscsitarget", "OK"),
              logonReply("target=\"iqn.2020-01.appliance:t1\" portal=\"10.0.0.5:3260\""));
    EXPECT_EQ(std::vector<int>{0}, controller_->quits);
    EXPECT_EQ(walk(1, 22), controller_->phases);
    // A log-on is written to two files: the persistent one holds exactly target and portal, while
    // a session line has something in front of them, which is why the next check searches for the
    // pair after a space.
    EXPECT_EQ("iqn.2020-01.appliance:t1 10.0.0.5:3260\n", iscsiFile("persistent.conf"));
    EXPECT_NE(std::string::npos, iscsiFile("sessions.conf").find(" iqn.2020-01.appliance:t1 10.0.0.5:3260\n"));
    // The log-on has succeeded but the disk is still absent; it takes the rescan below to bring it
    // in.
    EXPECT_FALSE(diskPresent());
    ASSERT_TRUE(platform::rescanSimDiskBus());
    EXPECT_TRUE(diskPresent());
}

TEST_F(IscsiLogonJobTest, ALogOffEndsTheSessionAndTheTargetsDisksGo)
{
    // The session is opened on the manager directly, which leaves the one job made in SetUp free
    // for the log-off request.
    ASSERT_EQ(0, manager_.LogonIscsiTarget("iqn.2020-01.appliance:t1", "10.0.0.5:3260", false));
    ASSERT_TRUE(platform::rescanSimDiskBus());
    ASSERT_TRUE(diskPresent());
    // Without this check the later comparison with an empty file would also pass if no session had
    // ever been written.
    ASSERT_NE("", iscsiFile("sessions.conf"));

    EXPECT_EQ(reply("logoniscsitarget", "OK"),
              logonReply("target=\"iqn.2020-01.appliance:t1\" portal=\"10.0.0.5:3260\" logoff=\"yes\""));
    EXPECT_EQ(std::vector<int>{0}, controller_->quits);
    EXPECT_EQ("", iscsiFile("sessions.conf"));
    // No rescan stands between the log-off and this check, so the log-off itself has to take the
    // disk away, unlike the log-on.
    EXPECT_FALSE(diskPresent());
}

TEST_F(IscsiLogonJobTest, AnUnknownTargetIsAnsweredWithTheDiskManagersCode)
{
    const std::string answer = logonReply("target=\"iqn.2020-01.appliance:none\" portal=\"10.0.0.5:3260\"");
    EXPECT_EQ(std::vector<int>{1}, controller_->quits);
    // The expected code is obtained by repeating the refused call on the manager, so the test
    // fixes no number. It must be nonzero, or there would be no failure to compare with the reply.
    const int code = manager_.LogonIscsiTarget("iqn.2020-01.appliance:none", "10.0.0.5:3260", false);
    ASSERT_NE(0, code);
    EXPECT_EQ(reply("logoniscsitarget", "failed", failedDetails(code)), answer);
    EXPECT_NE(std::string::npos,
              log_.text().find("LogonIscsiTarget::logonIscsiTarget LogonIscsiTarget failed " + std::to_string(code)));
    // A refused log-on must not be remembered as a persistent one.
    EXPECT_EQ("", iscsiFile("persistent.conf"));
}

TEST_F(IscsiLogonJobTest, ARequestWithoutTargetOrPortalIsAnsweredFailedAndNothingIsTried)
{
    // Target alone, portal alone and neither: each has to be refused with 5001.
    for (const char* attributes : {"target=\"iqn.2020-01.appliance:t1\"", "portal=\"10.0.0.5:3260\"", ""}) {
        makeJob({});
        // The log is emptied for each request, so that the search for the manager's log line below
        // sees this request only.
        log_.clear();
        EXPECT_EQ(reply("logoniscsitarget", "failed", failedDetails(5001)), logonReply(attributes)) << attributes;
        EXPECT_EQ(std::vector<int>{1}, controller_->quits) << attributes;
        EXPECT_EQ(std::string::npos, log_.text().find("LogonIscsiTarget - ")) << attributes;
    }
}

TEST_F(StorageJobTest, EveryServiceCleansUpWithTheVscsiLunsAndTheStaleLunsFoundAreListed)
{
    StorageConnector* first = connector();
    StorageConnector* second = connector();
    // The first service finds s1 and s2 and the second finds s3, which lets the reply show how the
    // finds of several services are joined.
    for (const char* id : {"s1", "s2"}) {
        LunDescriptor lun;
        lun.lunLocalId = id;
        first->script().staleLuns.push_back(lun);
    }
    LunDescriptor other;
    other.lunLocalId = "s3";
    second->script().staleLuns.push_back(other);

    const Lines messages = run("<storagemgmt opcode=\"cleanupstaledevices\" sendHeartBeat=\"yes\">"
                               "<vscsilun vscsilun-cl=\"5\"/><vscsilun vscsilun-cl=\"7\"/>"
                               "<mevSanPorts><HBAPort wwnn=\"n1\" wwpn=\"p1\"/></mevSanPorts></storagemgmt>",
                               {first, second});
    // The heartbeat asked for by sendHeartBeat comes before the reply. The stale LUNs are listed
    // last found first: s1, s2, s3 come out as s3, s2, s1.
    EXPECT_EQ((Lines{kHeartbeatFrame, document("<storagemgmt opcode=\"cleanupstaledevices\" value=\"OK\">"
                                               "<stalelun localId=\"s3\"/><stalelun localId=\"s2\"/>"
                                               "<stalelun localId=\"s1\"/></storagemgmt>")}),
              messages);
    // Both services get the same full call: each vscsilun becomes a type 4 LUN with its
    // vscsilun-cl as the local number, and of the port's two names the record shows the wwpn, p1.
    const Lines expected = {"cleanupStaleDevices_Impl [{type=4,local=5},{type=4,local=7}] [p1]"};
    EXPECT_EQ(expected, first->script().record.lines());
    EXPECT_EQ(expected, second->script().record.lines());
    EXPECT_EQ(std::vector<int>{0}, controller_->quits);
    EXPECT_NE(std::string::npos, log_.text().find("Valid vscsi lun 7 "));
}

TEST_F(StorageJobTest, ACleanUpWithoutVscsiLunsStillCallsEveryService)
{
    StorageConnector* first = connector();
    StorageConnector* second = connector();
    // Without sendHeartBeat the reply is the one message, and the services are still called, with
    // two empty lists.
    EXPECT_EQ(Lines{reply("cleanupstaledevices", "OK")},
              run("<storagemgmt opcode=\"cleanupstaledevices\"/>", {first, second}));
    EXPECT_EQ(Lines{"cleanupStaleDevices_Impl [] []"}, first->script().record.lines());
    EXPECT_EQ(Lines{"cleanupStaleDevices_Impl [] []"}, second->script().record.lines());
}

TEST_F(StorageJobTest, AFailedOrRefusedCleanUpIsAnsweredFailedWithoutStaleLuns)
{
    // The service has a stale LUN to report but returns 5095. The reply then lists no LUN and
    // carries no error attributes; the code is found in the log only.
    StorageConnector* failing = connector(5095);
    LunDescriptor lun;
    lun.lunLocalId = "s1";
    failing->script().staleLuns.push_back(lun);
    EXPECT_EQ(
        Lines{reply("cleanupstaledevices", "failed")},
        run("<storagemgmt opcode=\"cleanupstaledevices\"><vscsilun vscsilun-cl=\"5\"/></storagemgmt>", {failing}));
    EXPECT_EQ(std::vector<int>{1}, controller_->quits);
    EXPECT_NE(std::string::npos, log_.text().find("CleanupStaleDevices: Failed to cleanup stale devices, err 5095"));

    StorageConnector* refusing = connector();
    // A service that refuses the queue is not called at all, so its record stays empty, yet the
    // reply is the same plain failure.
    refusing->script().refuseQueue = true;
    EXPECT_EQ(Lines{reply("cleanupstaledevices", "failed")},
              run("<storagemgmt opcode=\"cleanupstaledevices\"/>", {refusing}));
    EXPECT_EQ(std::vector<int>{1}, controller_->quits);
    EXPECT_TRUE(refusing->script().record.lines().empty());
}

} // namespace

// The Oracle pre-flight checks on a host with the stand-ins: the ASM monitor as a process, the cluster of
// oracle/crs.xml asked through crsctl, Oracle homes in the script folder and services in the service manager.
#include "hostagents/zurozira/oracle/oracle_preflight_check_service.h"

#include "hostagents/platform/oracle_asm.h"
#include "hostagents/platform/oracle_crs.h"
#include "hostagents/zurozira/model/managed_entity.h"
#include "hostagents/zurozira/oracle/asm_instance.h"
#include "hostagents/zurozira/oracle/oracle_service_provider.h"
#include "hostagents/zurozira/session/execution_result.h"
#include "hostagents/zurozira/session/session_context.h"
#include "oracle_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace {

using oracle_testing::AsmMonitorLock;
using oracle_testing::AsmMonitorProcess;
using oracle_testing::RunningServices;

// The size is given in megabytes, while the disk records report bytes: 1024 here becomes
// 1073741824 there.
platform::AsmDisk preflightDisk(const std::string& path, const std::string& header, uint64_t osMb)
{
    platform::AsmDisk d;
    d.path = path;
    d.headerStatus = header;
    d.osMb = osMb;
    return d;
}

class OraclePreflightTest : public oracle_testing::OracleHost {
protected:
    // Lays out the ASM state, the cluster and the service manager that the checks ask. An ASSERT
    // that fails in here ends SetUp and skips the test body, but TearDown still runs.
    void SetUp() override
    {
        OracleHost::SetUp();
        platform::AsmInstanceState state;
        state.owner = oracle_testing::ownLinuxUser();
        platform::AsmDiskgroup data;
        data.name = "DATA";
        // Only the FORMER disk of this group can be offered for a rebalance; the MEMBER disk is in
        // use by the group and must stay off the list.
        data.disks = {preflightDisk("/dev/sdb1", "MEMBER", 4096), preflightDisk("/dev/sdc1", "FORMER", 2048)};
        platform::AsmDiskgroup busy;
        busy.name = "BUSY";
        // Clients are what make a disk group count as in use. DATA has none and passes, while BUSY
        // fails with both names in the message.
        busy.clients = {"orcl", "sales"};
        state.diskgroups = {data, busy};
        // Of the disks outside any group, CANDIDATE and PROVISIONED are usable and FOREIGN is not.
        // The second path contains colons, which must come through unchanged.
        state.disks = {preflightDisk("/dev/sdd1", "CANDIDATE", 1024),
                       preflightDisk("/dev/disk:by-id:x", "PROVISIONED", 3),
                       preflightDisk("/dev/sde1", "FOREIGN", 512)};
        // The temporary lock lives until the end of the full expression, so it is held for the
        // whole write.
        ASSERT_EQ(platform::writeAsmInstance(platform::AsmInstanceLock(), state), 0);
        oracle_testing::useGridAccount(*ASMInstance::instance());
        setCrs("ONLINE");
        platform::setServiceControlManager(&services_);
    }
    // Undoes SetUp while the fixture's members still exist: the service manager must be unset
    // before services_ is destroyed, and the account is cleared because the ASM instance is a
    // singleton that the next test would share.
    void TearDown() override
    {
        platform::setServiceControlManager(nullptr);
        ASMInstance::instance()->setUser("");
        ASMInstance::instance()->setPassword("");
        OracleHost::TearDown();
    }
    // Replaces the cluster state as a whole, so a later call overrides an earlier one. The ASSERT
    // only leaves this helper; the calling test goes on.
    static void setCrs(const std::string& status)
    {
        platform::CrsState cluster;
        cluster.status = status;
        cluster.nodes = {"n1", "n2"};
        ASSERT_EQ(platform::writeCrsState(platform::CrsStateLock(), cluster), 0);
    }
    // The service name and the last argument of its command line both carry the SID. Registering
    // does not make it run: that depends on the names given to services_.
    void registerOracleService(const std::string& sid)
    {
        platform::ServiceConfig config;
        config.name = "OracleService" + sid;
        config.binaryPath = "C:\\app\\oracle\\bin\\ORACLE.EXE " + sid;
        ASSERT_EQ(platform::serviceControlManager().createService(config), 0u);
    }
    // Runs one check: its code, with the report and the result's status kept.
    int check(int type, const std::string& request)
    {
        ExecutionResult result;
        // The same service_ serves many checks in one test, so the message is copied at once. The
        // exact comparisons in the tests also show that a check of type 0, 1 or 2 starts its
        // report anew instead of adding to the last one.
        const int code = service_.preCheck_Impl(result, type, request.c_str());
        status_ = result.getStatus();
        report_ = service_.getResultMessage();
        return code;
    }

    AsmMonitorLock alone_;
    // Lists the running services in lower case. OracleServiceRUN therefore counts as running and
    // OracleServiceSTOPPED does not, which gives the switch checks one database of each kind.
    RunningServices services_{{"oracleservicerun"}};
    // Both constructor arguments are null: the checks made here need neither of them.
    OraclePreflightCheckService service_{nullptr, nullptr};
    std::string report_;
    int32_t status_ = 0;
};

// A failing step does not end a switch check: the later steps still run and are reported, but the
// code is that of the first failure. With the cluster down and RUN running, two steps fail and the
// answer is -1 from the cluster step. With the cluster up, only the database step fails and its
// own code, kErrorDatabaseRunning, comes back.
TEST_F(OraclePreflightTest, SwitchChecksReportEveryStepAndAnswerTheFirstFailure)
{
    writeScript("NOHOMEFILE_oraclehome.ora", "");
    // RUN gets its Oracle home from this file, since its requests name none. STOPPED has no file
    // and gets its home from the oraclehome attribute. NOHOME has neither, which leads to
    // kErrorNoOracleHome.
    writeScript("RUN_oraclehome.ora", "C:\\app\\oracle\\product\\19.0.0\\dbhome_1\n");
    registerOracleService("RUN");
    registerOracleService("STOPPED");
    // Names an OS user, yet the reports of the requests that use this tail hold no user step,
    // because they all ask for node 2. User, execution rights and home ownership are checked for
    // node 1.
    const std::string tail = "<restore-option preferred-diskgroup=\"DATA\" osuser=\"oracle\"/></preflight>";
    // Each reported step reads name, status, message and a semicolon. In the first case two
    // restore options name a user and the later one, u1, counts. The cluster step appears when
    // isclustered is "yes" or "true", and is left out for "false" or when the attribute is absent.
    const struct {
        const char* name;
        bool asmRunning;
        const char* crs;
        std::string request;
        int code;
        std::string report;
    } cases[] = {
        {"node 1", true, "ONLINE",
         "<preflight op=\"switch\" name=\"STOPPED\" number=\"1\"><restore-option osuser=\"old\"/>"
         "<restore-option preferred-diskgroup=\"DATA\" osuser=\"u1\" oraclehome=\"C:\\oh\"/></preflight>",
         -1,
         "verify user u1,Failed,;verify execution rights to user u1,Failed,;verify ORACLE_HOME ownership for u1,"
         "Failed,;verify ASM status,OK,;verify diskgroup DATA,OK,;verify database STOPPED "
         "status,OK,;"},
        {"node 2 of a stopped database", true, "ONLINE",
         "<preflight op=\"switch\" name=\"STOPPED\" number=\"2\" isclustered=\"false\"><restore-option "
         "preferred-diskgroup=\"DATA\" oraclehome=\"C:\\oh\"/></preflight>",
         0, "verify ASM status,OK,;verify diskgroup DATA,OK,;verify database STOPPED status,OK,;"},
        {"clustered, CRS down", true, "OFFLINE",
         "<preflight op=\"switch\" name=\"RUN\" number=\"2\" isclustered=\"yes\">" + tail, -1,
         "verify ASM status,OK,;verify CRS status,Failed,Cluster Ready Services are not online;verify diskgroup "
         "DATA,OK,;verify database RUN status,Failed,Database RUN is running;"},
        {"clustered, CRS up, database running", true, "ONLINE",
         "<preflight op=\"switch\" name=\"RUN\" number=\"2\" isclustered=\"true\">" + tail,
         OraclePreflightCheckService::kErrorDatabaseRunning,
         "verify ASM status,OK,;verify CRS status,OK,;verify diskgroup DATA,OK,;verify "
         "database RUN status,Failed,Database RUN is running;"},
        {"no Oracle home", true, "ONLINE", "<preflight op=\"switch\" name=\"NOHOME\" number=\"2\">" + tail,
         OraclePreflightCheckService::kErrorNoOracleHome,
         "verify ASM status,OK,;verify diskgroup DATA,OK,;verify database NOHOME status,"
         "Failed,Failed to get ORACLE_HOME for NOHOME from oratab;"},
        {"a group in use", true, "ONLINE",
         "<preflight op=\"switch\" name=\"STOPPED\" number=\"2\"><restore-option preferred-diskgroup=\"BUSY\" "
         "oraclehome=\"C:\\oh\"/></preflight>",
         -1,
         "verify ASM status,OK,;verify diskgroup BUSY,Failed,diskgroup BUSY is in use by orcl, sales;verify "
         "database STOPPED status,OK,;"},
        {"ASM down", false, "ONLINE", "<preflight op=\"switch\" name=\"RUN\" number=\"2\">" + tail, -1,
         "verify ASM status,Failed,the ASM instance is not running;verify diskgroup DATA,OK,;verify database RUN "
         "status,Failed,Database RUN is running;"},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that the monitor process ends with its case. The last case
        // then really finds ASM down, and its disk group step still passes because the group is
        // read from the written state.
        std::optional<AsmMonitorProcess> monitor;
        if (c.asmRunning) {
            monitor.emplace();
            ASSERT_TRUE(monitor->running());
        }
        // The cluster state stays on disk between cases, so it is written each time, also where
        // the case does not look at it.
        setCrs(c.crs);
        EXPECT_EQ(check(0, c.request), c.code) << c.name;
        EXPECT_EQ(report_, c.report) << c.name;
        // The status knows only success and failure; which failure it was can be told from the
        // code alone.
        EXPECT_EQ(status_, c.code == 0 ? ExecutionResult::kStatusSuccess : ExecutionResult::kStatusFailed) << c.name;
    }
}

// Another root element, text that is not XML and an empty request all end the same way for the
// three check types: one failed step and kErrorBadOptions.
TEST_F(OraclePreflightTest, ARequestThatIsNoPreflightElementFailsEveryCheck)
{
    for (int type : {0, 1, 2}) {
        for (const char* request : {"<discover op=\"switch\" name=\"ORCL\" number=\"2\"/>", "not xml", ""}) {
            EXPECT_EQ(check(type, request), OraclePreflightCheckService::kErrorBadOptions) << request;
            EXPECT_EQ(report_, "read preflight request,Failed,not a preflight request;") << request;
            EXPECT_EQ(status_, ExecutionResult::kStatusFailed);
        }
    }
    // Type 3 is none of the checks. It answers 0 and leaves the report as it was, which the text
    // set beforehand makes visible.
    service_.setResultMessage("earlier");
    EXPECT_EQ(check(3, "<preflight op=\"x\"/>"), 0);
    EXPECT_EQ(report_, "earlier");
}

// Usable disks are gathered from two places: those outside any group and the FORMER disk that
// still stands in DATA. No monitor process is started for this check.
TEST_F(OraclePreflightTest, ARebalanceListsTheDisksASMCouldTake)
{
    EXPECT_EQ(check(1, "<preflight op=\"rebalance\" name=\"ORCL\"/>"), 0);
    EXPECT_EQ(status_, ExecutionResult::kStatusSuccess);
    std::vector<std::string> listed;
    for (const std::shared_ptr<ManagedEntity>& record : service_.getDiskRecords()) {
        std::string text;
        EXPECT_EQ(record->toXml(text), 0);
        listed.push_back(text);
    }
    // The order of the records is not part of the contract, so the texts are sorted. They begin
    // with the header status, which puts CANDIDATE before FORMER and PROVISIONED.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{
                          "<disk header_status=\"CANDIDATE\" path=\"/dev/sdd1\" size=\"1073741824\"/>",
                          "<disk header_status=\"FORMER\" path=\"/dev/sdc1\" size=\"2147483648\"/>",
                          "<disk header_status=\"PROVISIONED\" path=\"/dev/disk:by-id:x\" size=\"3145728\"/>"}));
}

TEST_F(OraclePreflightTest, ARebalanceWithoutUsableDisksAnswers5713)
{
    // Overwrites the state of SetUp with one that has an owner but no groups and no disks, so that
    // the count in the message is 0.
    platform::AsmInstanceState state;
    state.owner = oracle_testing::ownLinuxUser();
    ASSERT_EQ(platform::writeAsmInstance(platform::AsmInstanceLock(), state), 0);
    EXPECT_EQ(check(1, "<preflight op=\"rebalance\" name=\"ORCL\"><restore-option osuser=\"u\"/></preflight>"),
              OraclePreflightCheckService::kErrorNoRebalanceDisks);
    // Compared as a whole: unlike the reports of the other checks, this one does not end in a
    // semicolon.
    EXPECT_EQ(report_, "query ASM Disks,Failed,Found 0 usable ASM disks with status of CANDIDATE, PROVISIONED or "
                       "FORMER for Rebalance");
    EXPECT_EQ(status_, ExecutionResult::kStatusFailed);
}

TEST(OraclePreflightVersions, SourceVersionsGiveTheMajorVersionPerDatabase)
{
    const struct {
        std::string text;
        std::map<std::string, int64_t> majors;
    } cases[] = {
        {"a:19.3.0.0,b:12.1.0.2", {{"a", 19}, {"b", 12}}},
        {"19.3.0.0.0", {{"globalentry", 19}}},
        {"a:b:19.3.0.0,c:11.2.0.4 and 12.1.0.2", {{"c", 11}}},
        {"a:19.3,,b:", {}},
        {"a:18.1.0.0,a:12.1.0.2", {{"a", 18}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OraclePreflightCheckService::parseSourceVersions(c.text), c.majors) << c.text;
}

// The first argument holds attributes for the root element, such as the node number and the source
// version; the second holds child elements for the provisioning options. The disk group is DATA in
// all requests.
std::string appawareRequest(const std::string& root, const std::string& options)
{
    return "<preflight op=\"appawaremount\" type=\"Oracle\" " + root +
           "><restore-option volgroupname=\"DATA\"/><provisioning-options>" + options +
           "</provisioning-options></preflight>";
}

TEST_F(OraclePreflightTest, AppAwareChecksFollowTheEntriesAndTheirVersions)
{
    // Runs for the whole test, because the first case expects the ASM status to be OK.
    AsmMonitorProcess monitor;
    const std::string group = "<ConsistencyGroupName>cg</ConsistencyGroupName>";
    // The length limit follows the version: 9 bytes are too many for 11.2, where 8 is the limit,
    // and 31 are too many for 19.3, where it is 30. A version listed only for "other" leaves ORCL
    // without one, so its length step is missing. In a consistency group the entry's own user u is
    // checked instead of the group's g, and "x DB: " is put before both step and message.
    const struct {
        const char* name;
        std::string request;
        int code;
        // These are parts of the report, not all of it. Where one text holds several steps, it
        // also fixes that they follow each other directly in that order.
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } cases[] = {
        {"RAC conflict at the second entry",
         appawareRequest("number=\"2\" isasm=\"true\"",
                         group + "<restorableobject name=\"b\"><standalone>false</standalone></restorableobject>"
                                 "<restorableobject name=\"a\"><standalone>true</standalone></restorableobject>"),
         OraclePreflightCheckService::kErrorRacConflict,
         {"Verify Standalone/RAC settings ,Failed,Standalone/RAC settings should be same for all applications in a "
          "consistency group;verify system memory paramters,OK,not checked on this host;verify standalone and "
          "asmracnodelist,OK,not checked on this host;verify ASM status,OK,;verify diskgroup DATA,OK,;"},
         {"verify user"}},
        {"sid of 9 bytes on 11g",
         appawareRequest("number=\"1\" sourceversion=\"11.2.0.4.0\"",
                         "<databasesid>ORCL12345</databasesid><username>u</username><pdbprefix>p</pdbprefix>"),
         -1,
         {"verify user u,Failed,;", "verify oracle sid length ORCL12345,Failed,sid length > 8 is not supported for "
                                    "below 12c versions;"},
         {"verify pdb prefix", "verify ASM status"}},
        {"31-byte sid on 19c, prefix of a letter",
         appawareRequest("number=\"1\" sourceversion=\"19.3.0.0.0\"",
                         "<databasesid>" + std::string(31, 'S') + "</databasesid><pdbprefix>pdb</pdbprefix>"),
         -1,
         {"verify oracle sid length " + std::string(31, 'S') +
          ",Failed,sid length > 30 is not supported;verify pdb "
          "prefix pdb,OK,;"},
         {}},
        {"prefix of an underscore",
         appawareRequest("number=\"1\" sourceversion=\"19.3.0.0.0\"",
                         "<databasesid>ORCL</databasesid><pdbprefix>_p</pdbprefix>"),
         -1,
         {"verify oracle sid length ORCL,OK,;verify pdb prefix _p,Failed,pdbprefix is not started with alpha "
          "numeric;"},
         {}},
        {"no version for the entry",
         appawareRequest("number=\"1\" sourceversion=\"other:19.3.0.0\"", "<databasesid>ORCL</databasesid>"),
         -1,
         {"verify tnsdir ,Failed,;"},
         {"verify oracle sid length"}},
        {"prefixed failures in a consistency group",
         appawareRequest("number=\"1\"", group + "<username>g</username><restorableobject name=\"x\"><username>u"
                                                 "</username></restorableobject>"),
         -1,
         {"x DB: verify user u,Failed,x DB: ;x DB: verify execution rights to user u,Failed,x DB: ;"},
         {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check(2, c.request), c.code) << c.name;
        for (const std::string& part : c.present)
            EXPECT_NE(report_.find(part), std::string::npos) << c.name << "\n" << report_;
        for (const std::string& part : c.absent)
            EXPECT_EQ(report_.find(part), std::string::npos) << c.name << "\n" << report_;
        // Every case here has at least one failing step, so the expected status does not depend on
        // the case.
        EXPECT_EQ(status_, ExecutionResult::kStatusFailed) << c.name;
    }
}

TEST(OraclePreflightConnector, TheConnectorMakesTheOracleChecks)
{
    OracleServiceProvider oracle;
    SessionContext session;
    // The service comes back through this pointer and belongs to the caller. The ASSERT guards the
    // later use of it, and the unique_ptr is declared last so that the service is destroyed before
    // the session and the provider it was made from.
    PreflightCheckService* made = nullptr;
    ASSERT_EQ(oracle.createPreflightCheckService(&made, &session), 0);
    std::unique_ptr<PreflightCheckService> owned(made);
    EXPECT_NE(dynamic_cast<OraclePreflightCheckService*>(made), nullptr);
    EXPECT_EQ(made->getProvider(), &oracle);
    // Without a place for the result the call answers -1 instead of writing through the null
    // pointer.
    EXPECT_EQ(oracle.createPreflightCheckService(nullptr, &session), -1);
}

} // namespace

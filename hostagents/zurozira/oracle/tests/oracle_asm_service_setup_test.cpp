// The set-up of the job's ASM switch and rebalance from its restore request, against the ASM and cluster stand-ins.
#include "hostagents/zurozira/oracle/oracle_asm_rebalance_service.h"
#include "hostagents/zurozira/oracle/oracle_asm_switch_service.h"
#include "hostagents/zurozira/oracle/oracle_restore_service.h"
#include "hostagents/zurozira/session/session_context.h"
#include "asm_host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What a restore-init request of an ASM mount or unmount carries.
struct AsmRequest {
    // The attribute texts go into the XML unescaped, so each must already be well-formed
    // name="value" pairs.
    std::string rootAttributes;
    std::string hostAttributes;
    // Carries no isclustered or databaserole; a test that needs them appends them to this text.
    std::string application = "name=\"orcl\" ORACLE_HOME=\"/u01/app/oracle\" oracleuser=\"oracle\"";
    std::string racConfig;
    std::string imageDiskgroup = "IMG";
    std::string restoreOptions;
    // The element name is a field so that a test can send the same content under a root other than
    // restore-init.
    std::string root = "restore-init";

    // Nests racConfig inside the application element, while the image's diskgroup and the restore
    // options are siblings of hostObjectMetadata directly under the root.
    std::string text() const
    {
        std::string xml = "<" + root + " " + rootAttributes + "><hostObjectMetadata><backupHost " + hostAttributes +
                          "><applicationsAndVolumesets><applications><application " + application + ">" + racConfig +
                          "</application></applications></applicationsAndVolumesets></backupHost></hostObjectMetadata>";
        // An empty image diskgroup leaves out the whole vol branch instead of writing an empty
        // mountedvgname.
        if (!imageDiskgroup.empty())
            xml += "<applications><app><vol mountedvgname=\"" + imageDiskgroup + "\"/></app></applications>";
        return xml + "<restore-options>" + restoreOptions + "</restore-options></" + root + ">";
    }
};

std::string volgroupOption(const std::string& diskgroup)
{
    return "<restore-option name=\"asmracnodelist\" value=\"10.0.0.1\"/><restore-option name=\"volgroupname\" "
           "value=\"" +
           diskgroup + "\"/>";
}

class AsmServiceSetupTest : public oracle_testing::AsmHost {
protected:
    // The pending mount points are static and outlive the fixture, so an entry left by a test that
    // stopped early would reach the next test that uses orcl.
    void TearDown() override
    {
        OracleRestoreService::pendingMountPoints.erase("orcl");
        AsmHost::TearDown();
    }
    void setDatabaseResource(const std::string& dependencies, const std::string& spfile)
    {
        // Clearing first lets a loop call this for each case without keeping attributes that the
        // previous initialization changed.
        cluster_.resources.clear();
        addDatabaseResource("ora.orcl.db", {{"START_DEPENDENCIES", dependencies}, {"SPFILE", spfile}});
    }

    // Services hold its address, and as a fixture member it outlives those created in the test
    // bodies.
    SessionContext session_;
};

TEST_F(AsmServiceSetupTest, TheSwitchTakesTheImagesDatabaseTheTargetAndThePendingArchiveMount)
{
    AsmRequest base;
    // This attribute is what makes isStandalone() false below; without it a request counts as
    // standalone, even when it lists RAC instances.
    base.application += " isclustered=\"TRUE\"";
    base.restoreOptions = volgroupOption("TGT");
    const std::string inGmtPlusOne = "timeZone=\"GMT+0100\" isdst=\"False\"";

    // Holds the inputs first, then the texts expected in the switch service, and last the cluster
    // resource's attributes after initialization.
    struct Case {
        const char* what;
        AsmRequest request;
        std::string options;
        std::string pending; // the database's pending mount point; none when empty
        std::string dependencies;
        std::string spfile;
        // expected
        std::string diskgroup;
        std::string archiveMount;
        std::string recoveryTime;
        std::string dependenciesAfter;
        std::string spfileAfter;
    };
    std::vector<Case> cases;
    // The only dependency is already the target, so nothing is removed, and the spfile keeps its
    // +OLD path although the target is TGT.
    cases.push_back({"the target only: dependencies and spfile kept", base, "", "", "hard(ora.TGT.dg)",
                     "+OLD/orcl/spfileorcl.ora", "TGT", "", "", "hard(ora.TGT.dg)", "+OLD/orcl/spfileorcl.ora"});
    AsmRequest zoned = base;
    zoned.hostAttributes = inGmtPlusOne;
    // 1700000000000 ms is 2023-11-14 22:13:20 UTC, and GMT+0100 without daylight saving makes it
    // 23:13:20, hence 20231114231320. Dropping the OLD dependency goes together with moving the
    // spfile from +OLD to +TGT.
    cases.push_back({"the target and another: the other goes, the spfile moves", zoned,
                     "password#s3cret pw|recoverytime#1700000000000", "/mnt/arch", "hard(ora.TGT.dg,ora.OLD.dg)",
                     "+OLD/orcl/spfileorcl.ora", "TGT", "/mnt/arch", "20231114231320", "hard(ora.TGT.dg)",
                     "+TGT/orcl/spfileorcl.ora"});
    AsmRequest imageOnly = base;
    // With no volgroupname option left, the target falls back to the mountedvgname of the image,
    // IMG.
    imageOnly.restoreOptions.clear();
    // Daylight saving adds a second hour to the GMT+0100 offset, so 22:13:20 UTC passes midnight
    // and becomes 20231115001320.
    imageOnly.hostAttributes = "timeZone=\"GMT+0100\" isdst=\"True\"";
    imageOnly.rootAttributes = "policyoptions=\"quorlintype#DB\"";
    // OLD is the only dependency and is not the target, so the attribute ends up empty; the target
    // itself is not added in its place.
    cases.push_back({"the image's diskgroup without volgroupname, a db mount", imageOnly, "recoverytime#1700000000000",
                     "/mnt/arch", "hard(ora.OLD.dg)", "+OLD/orcl/spfileorcl.ora", "IMG", "/mnt/arch", "20231115001320",
                     "", "+IMG/orcl/spfileorcl.ora"});
    AsmRequest logMount = base;
    // With the log type the archive mount stays empty although /mnt/arch is pending, while the DB
    // type in the previous case receives it.
    logMount.rootAttributes = "policyoptions=\"quorlintype#log\"";
    cases.push_back({"a log mount takes the entry without a mount", logMount, "", "/mnt/arch", "hard(ora.TGT.dg)",
                     "+TGT/orcl/spfileorcl.ora", "TGT", "", "", "hard(ora.TGT.dg)", "+TGT/orcl/spfileorcl.ora"});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setDatabaseResource(c.dependencies, c.spfile);
        if (!c.pending.empty())
            OracleRestoreService::pendingMountPoints.put("orcl", c.pending);
        OracleRestoreService service(nullptr, &session_);
        // Metadata and options must both be set before initializeASMService, which builds the
        // switch service from them.
        service.setBackupMetadata(c.request.text());
        service.setRestoreOptions(c.options);
        ASSERT_EQ(0, service.initializeASMService("switch"));
        EXPECT_EQ(nullptr, service.getRebalanceService());
        auto switcher = service.getSwitchService();
        ASSERT_NE(nullptr, switcher);
        EXPECT_EQ("orcl", switcher->getDatabaseName());
        // These requests name no RAC instance, and the instance name equals the database name.
        EXPECT_EQ("orcl", switcher->getInstanceName());
        EXPECT_EQ("/u01/app/oracle", switcher->getOracleHome());
        EXPECT_EQ("oracle", switcher->getOracleUser());
        // The request carries no grid user, so this value is found outside it.
        EXPECT_EQ("grid", switcher->getGridUser());
        EXPECT_EQ(c.diskgroup, switcher->getDiskgroup());
        EXPECT_EQ(c.archiveMount, switcher->getArchiveMount());
        EXPECT_EQ(c.recoveryTime, switcher->getRecoveryTime());
        EXPECT_FALSE(switcher->isStandalone());
        EXPECT_FALSE(switcher->isStandby());
        EXPECT_EQ("", switcher->getErrorOutput());
        // Initialization takes the entry out of the shared map, even for the log mount that does
        // not use it, so a later restore cannot pick up a stale mount point.
        std::string left;
        EXPECT_FALSE(OracleRestoreService::pendingMountPoints.find("orcl", left)) << left;
        // asmSwitch() is not called in this test, so initialization alone has already changed the
        // cluster resource.
        EXPECT_EQ(c.dependenciesAfter, crsAttribute("ora.orcl.db", "START_DEPENDENCIES"));
        EXPECT_EQ(c.spfileAfter, crsAttribute("ora.orcl.db", "SPFILE"));
    }
    // The log covers all the cases, including the one whose options carry a password with a space
    // in it; the value must not appear anywhere.
    EXPECT_EQ(std::string::npos, log_.text().find("s3cret"));
    EXPECT_NE(std::string::npos, log_.text().find("Removing dependency with original diskgroup OLD while switching "
                                                  "to diskgroup TGT"));
    EXPECT_NE(std::string::npos, log_.text().find("recoverytime not found in restoreoption, will recover all "
                                                  "available logs."));
}

TEST_F(AsmServiceSetupTest, TheSwitchBuiltFromTheRequestRunsTheScriptWithItsTexts)
{
    setDatabaseResource("hard(ora.TGT.dg,ora.OLD.dg)", "+OLD/orcl/spfileorcl.ora");
    writeSwitchScript("ASMOracleRestore.sh", "");
    AsmRequest request;
    request.hostAttributes = "timeZone=\"GMT+0100\" isdst=\"False\"";
    // The instances are listed as 2 before 1 so that the node file below shows whether it follows
    // their numbers or their position.
    request.racConfig = "<RAC-Config><instance name=\"orcl2\" number=\"2\" hostname=\"h2\"/>"
                        "<instance name=\"orcl1\" number=\"1\" hostname=\"h1\"/></RAC-Config>";
    request.restoreOptions = volgroupOption("TGT");
    OracleRestoreService::pendingMountPoints.put("orcl", "/mnt/arch");
    OracleRestoreService service(nullptr, &session_);
    service.setBackupMetadata(request.text());
    service.setRestoreOptions("recoverytime#1700000000000");
    ASSERT_EQ(0, service.initializeASMService("switch"));
    auto switcher = service.getSwitchService();
    ASSERT_NE(nullptr, switcher);
    // The offset is not part of the request; it is set on the finished service before asmSwitch()
    // and arrives as OFFSET=3.
    switcher->setImageLogOffset(3);

    EXPECT_EQ(0, switcher->asmSwitch());
    // The 7 counts the bracketed arguments. Diskgroup, archive mount and recovery time are the
    // values that initialization drew from the request, the pending entry and the options.
    EXPECT_EQ("ASMOracleRestore.sh 7 [/u01/app/oracle] [TGT] [oracle] [grid] [yes] [/mnt/arch] [20231114231320]\n"
              "SID=orcl HOME=/u01/app/oracle NLS=unset PATH=/u01/app/oracle SWITCH=true OFFSET=3\n",
              runs());
    // Each line pairs a node with the host of the instance of that number, in ascending order, so
    // h1 comes first although the request lists it second.
    EXPECT_EQ("ASM_NODE1:h1\nASM_NODE2:h2", oracle_testing::fileText(asmRestore() / "asm_node_config.conf"));
}

TEST_F(AsmServiceSetupTest, RacInstancesStandbyAndClusteringComeFromTheApplication)
{
    setDatabaseResource("hard(ora.TGT.dg)", "+TGT/orcl/spfileorcl.ora");
    AsmRequest request;
    request.application += " databaserole=\"Physical Standby\"";
    // Two RAC-Config elements test that instances are gathered from both. The second instance has
    // a number that is not numeric, and only the first has a hostip.
    request.racConfig = "<RAC-Config><instance name=\"orcl2\" number=\"2\" hostname=\"h2\" hostip=\"10.0.0.2\"/>"
                        "<instance name=\"orclx\" number=\"ab\" hostname=\"hx\"/></RAC-Config>"
                        "<RAC-Config><instance name=\"orcl1\" number=\"1\" hostname=\"h1\"/></RAC-Config>";
    request.restoreOptions = volgroupOption("TGT");
    OracleRestoreService service(nullptr, &session_);
    service.setBackupMetadata(request.text());
    // The mode is matched without regard to case: SWITCH here does the same as switch in the other
    // tests.
    ASSERT_EQ(0, service.initializeASMService("SWITCH"));
    auto switcher = service.getSwitchService();
    ASSERT_NE(nullptr, switcher);
    EXPECT_TRUE(switcher->isStandby());
    // Three RAC instances do not make the database clustered; without isclustered it still counts
    // as standalone.
    EXPECT_TRUE(switcher->isStandalone());
    std::vector<std::string> instances;
    // Joining the fields with slashes lets one comparison check values and order; a missing
    // address shows as a trailing slash, as in orclx/0/hx/.
    for (const auto& instance : switcher->getRACInstances())
        instances.push_back(instance->name + "/" + std::to_string(instance->number) + "/" + instance->hostName + "/" +
                            instance->hostAddress);
    // Order is that of the request, not of the numbers: 2, then 0 for the unreadable "ab", then 1.
    // The bad number is logged and the instance is kept.
    EXPECT_EQ((std::vector<std::string>{"orcl2/2/h2/10.0.0.2", "orclx/0/hx/", "orcl1/1/h1/"}), instances);
    EXPECT_NE(std::string::npos, log_.text().find("Failed to get the required value from inumber"));
}

TEST_F(AsmServiceSetupTest, TheRebalanceTakesTheNewDevicesThePowerAndTheGroupsDisks)
{
    AsmRequest withDevices;
    withDevices.imageDiskgroup = "DATA";
    // Empty pieces of the list name no device.
    withDevices.rootAttributes = "devices=\"/dev/talvoro_a,,/dev/talvoro_b,\" powerfactor=\"5\"";
    AsmRequest plain;
    plain.imageDiskgroup = "DATA";
    // Only the root name differs from the first request, so the expected empty device list and
    // power 2 show that devices and powerfactor are read from a restore-init root alone, while
    // diskgroup and user are still found.
    AsmRequest otherRoot = withDevices;
    otherRoot.root = "restore";
    const struct {
        const char* what;
        std::string request;
        std::string diskgroup;
        std::vector<std::string> newDevices;
        std::vector<std::string> oldDevices;
        std::string power;
        std::string oracleUser;
    } cases[] = {
        {"devices and power",
         withDevices.text(),
         "DATA",
         {"/dev/talvoro_a", "/dev/talvoro_b"},
         {"DATA_0000", "DATA_0001"},
         "5",
         "oracle"},
        {"neither", plain.text(), "DATA", {}, {"DATA_0000", "DATA_0001"}, "2", "oracle"},
        {"not a restore-init", otherRoot.text(), "DATA", {}, {"DATA_0000", "DATA_0001"}, "2", "oracle"},
        {"not XML", "<restore-init devices=", "", {}, {}, "2", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OracleRestoreService service(nullptr, &session_);
        service.setBackupMetadata(c.request);
        // Returns 0 even for the text that is not XML and for an empty new device list;
        // startASMRebalance is where missing devices are refused.
        ASSERT_EQ(0, service.initializeASMService("Rebalance"));
        EXPECT_EQ(nullptr, service.getSwitchService());
        auto rebalance = service.getRebalanceService();
        ASSERT_NE(nullptr, rebalance);
        EXPECT_EQ(c.diskgroup, rebalance->getDiskgroup());
        EXPECT_EQ(c.newDevices, rebalance->getNewDevices());
        EXPECT_EQ(c.oldDevices, rebalance->getOldDevices());
        EXPECT_EQ(c.power, rebalance->getPowerFactor());
        EXPECT_EQ(c.oracleUser, rebalance->getOracleUser());
        EXPECT_EQ("grid", rebalance->getGridUser());
    }
}

TEST_F(AsmServiceSetupTest, AnUnknownModeBuildsNothingAndARequestThatIsNoXmlGivesEmptyTexts)
{
    // The resource depends on OLD so that any rewrite by the switch without a target would show in
    // the last two checks.
    setDatabaseResource("hard(ora.OLD.dg)", "+OLD/orcl/spfileorcl.ora");
    OracleRestoreService service(nullptr, &session_);
    service.setBackupMetadata("not xml at all");
    // An unknown mode also returns 0, so a caller must test the getters for null to learn whether
    // a service was built.
    EXPECT_EQ(0, service.initializeASMService("mount"));
    EXPECT_EQ(nullptr, service.getSwitchService());
    EXPECT_EQ(nullptr, service.getRebalanceService());

    // Taken after the first initialization, so the search for crsctl below covers only the switch.
    const size_t runsBefore = record().size();
    // The same service is initialized a second time: the unknown mode before it does not prevent a
    // later switch from being built.
    EXPECT_EQ(0, service.initializeASMService("switch"));
    auto switcher = service.getSwitchService();
    ASSERT_NE(nullptr, switcher);
    for (const std::string& text : {switcher->getDatabaseName(), switcher->getInstanceName(), switcher->getOracleHome(),
                                    switcher->getOracleUser(), switcher->getDiskgroup(), switcher->getArchiveMount(),
                                    switcher->getRecoveryTime()})
        EXPECT_EQ("", text);
    EXPECT_TRUE(switcher->isStandalone());
    EXPECT_TRUE(switcher->getRACInstances().empty());
    // Without a target no cluster resource is touched.
    EXPECT_EQ(std::string::npos, record().substr(runsBefore).find("crsctl"));
    EXPECT_EQ("hard(ora.OLD.dg)", crsAttribute("ora.orcl.db", "START_DEPENDENCIES"));
    EXPECT_EQ("+OLD/orcl/spfileorcl.ora", crsAttribute("ora.orcl.db", "SPFILE"));
}

} // namespace

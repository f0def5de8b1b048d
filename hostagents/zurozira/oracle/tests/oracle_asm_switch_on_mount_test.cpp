// The ASM switch of a mount job, from the restore request through the switch script's fake to the cluster
// stand-in: the catalogs copied for the script, the result and the dependencies left on the database's resource.
#include "hostagents/platform/faults.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/zurozira/oracle/oracle_restore_service.h"
#include "hostagents/zurozira/session/session_context.h"
#include "asm_host.h"
#include "oracle_app_mount_fixtures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

using oracle_testing::fileText;
using oracle_testing::holdsText;
namespace fs = std::filesystem;

// The "_L" at the end marks the name in the job folder only: the copy in the diskgroup's folder is
// expected as orcl_datafiles_readonly_catalog.conf, with the same bytes.
constexpr const char* kCatalog = "orcl_datafiles_readonly_catalog.conf_L";

// A mount job of the image of database orcl, switched to the image's diskgroup data2.
std::string switchRequest()
{
    // The diskgroup is written data2 here, while the touch folder and the cluster resource say
    // DATA2, so these tests also cover names that differ in case. The restoretype asmswitch is
    // what switchOnMount() expects isAsmSwitch() to answer for.
    return "<restore-init policyoptions=\"quorlintype#db\"><hostObjectMetadata><backupHost><applicationsAndVolumesets>"
           "<applications><application name=\"orcl\" ORACLE_HOME=\"/u01/app/oracle\" oracleuser=\"oracle\"/>"
           "</applications></applicationsAndVolumesets></backupHost></hostObjectMetadata>"
           "<applications><app><vol mountedvgname=\"data2\"/></app></applications>"
           "<restore-options><restore-option name=\"restoretype\" value=\"asmswitch\"/></restore-options>"
           "</restore-init>";
}

// Runs a whole mount job on the base host's fakes. SetUp() leaves a database resource that depends
// on two diskgroups, a script that succeeds and both folders a catalog copy needs; a test then
// spoils the one part it is about.
class AsmSwitchOnMountTest : public oracle_testing::AsmHost {
protected:
    void SetUp() override
    {
        AsmHost::SetUp();
        session_.setJobName("job_31");
        registration_ = std::make_unique<SessionContext::SessionRegistration>(&session_);
        // The resource has to be there before crs.xml is copied below, because that copy is what
        // the fake script later puts back.
        addDatabaseResource("ora.orcl.db", {{"START_DEPENDENCIES", "hard(ora.DATA1.dg,ora.DATA2.dg)"}});
        // The switch script registers the database again as it was: with both diskgroups.
        fs::copy_file(root_.path() / "oracle/crs.xml", root_.path() / "crs_both.xml");
        // Putting the old crs.xml back undoes the dependency removal made before the script ran,
        // so the service has to remove DATA1 a second time afterwards.
        writeSwitchScript("ASMOracleRestore.sh",
                          "cp \"$ZUROZIRA_PLATFORM_ROOT/crs_both.xml\" \"$ZUROZIRA_PLATFORM_ROOT/oracle/crs.xml\"\n");
        fs::create_directories(jobFolder());
        fs::create_directories(touch());
    }
    void TearDown() override
    {
        // A fault left set would reach the clean-up below and the tests that follow, so it goes
        // first.
        platform::clearFaults();
        registration_.reset();
        AsmHost::TearDown();
    }
    // The last folder is the job name given to session_ in SetUp(); the two have to stay the same.
    static fs::path jobFolder() { return platform::hostPath("/tal/tmpdata/job_31"); }
    static fs::path touch() { return platform::hostPath("/tal/touch/DATA2"); }

    // Takes the service through the job's steps in order and returns the mount's code, which is
    // where the script runs. The earlier steps are checked with EXPECT because gtest's ASSERT
    // macros cannot be used in a function that returns a value.
    int switchOnMount(OracleRestoreService& service)
    {
        service.setOperationType(RestoreService::kOperationMount);
        service.setBackupMetadata(switchRequest());
        ExecutionResult result;
        RestoreService::OpenFiles files{{"rman_orcl.conf", oracle_testing::imageMetadata("orcl")}};
        EXPECT_EQ(
            service.initializeRestoreTargets_Impl(
                result, "<applications><application type=\"Oracle\" name=\"orcl\"/></applications>", {}, {}, files),
            0);
        EXPECT_EQ(service.prepareApplicationsForRestore_Impl(result), 0);
        EXPECT_TRUE(service.isAsmSwitch());
        return service.mountMappedApplications_Impl(result, {}, service.getMountedApplicationMap(), false);
    }

    SessionContext session_;
    // Holds the address of session_ and is declared after it, so it is destroyed first even if
    // TearDown() did not reset it.
    std::unique_ptr<SessionContext::SessionRegistration> registration_;
};

// Of the five entries put in the job folder only the regular file with a plain catalog name may be
// copied. The others are a file of another name, a folder, a link and a name with backslashes.
TEST_F(AsmSwitchOnMountTest, TheCatalogGoesToTheDiskgroupsFolderAndOnlyTheOldDiskgroupIsLeft)
{
    std::ofstream(jobFolder() / kCatalog, std::ios::binary) << "+DATA/orcl/users01.dbf\n+DATA/orcl/ro02.dbf\n";
    std::ofstream(jobFolder() / "orcl_rman.conf") << "not a catalog\n";
    fs::create_directories(jobFolder() / "old_datafiles_readonly_catalog.conf_L");
    // The link's target is a readable file, so following it would put "not a catalog" into the
    // diskgroup's folder.
    fs::create_symlink(jobFolder() / "orcl_rman.conf", jobFolder() / "link_datafiles_readonly_catalog.conf_L");
    // On Linux the backslashes are ordinary characters of one file name. Turned into separators
    // below /tal/touch/DATA2, the name would lead to /tal/touch, which the checks further down
    // look at.
    std::ofstream(jobFolder() / "x\\..\\..\\evil_datafiles_readonly_catalog.conf_L") << "climbing\n";

    OracleRestoreService service(nullptr, &session_);
    // What set-up already recorded is cut off by this length, so only the commands of the switch
    // are counted.
    const size_t before = record().size();
    ASSERT_EQ(0, switchOnMount(service));
    EXPECT_TRUE(service.getLogReplayed());
    // The resource is changed twice, while the switch is set up and after it, each time losing DATA1 only.
    std::vector<std::string> modifies;
    std::istringstream lines(record().substr(before));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("run crsctl ", 0) == 0 && holdsText(line, "[modify]"))
            modifies.push_back(line.substr(line.find('[')));
    const std::string dataTwoOnly =
        "[modify] [resource] [ora.orcl.db] [-attr] [START_DEPENDENCIES='hard(ora.DATA2.dg)'] [-f] [-unsupported]";
    EXPECT_EQ((std::vector<std::string>{dataTwoOnly, dataTwoOnly}), modifies) << record().substr(before);

    const std::string copied = fileText(touch() / "orcl_datafiles_readonly_catalog.conf");
    EXPECT_EQ(fileText(jobFolder() / kCatalog), copied);
    // Two empty texts would compare equal too, so the copy must also hold something.
    EXPECT_FALSE(copied.empty());
    std::vector<std::string> inTouch;
    for (const fs::directory_entry& entry : fs::directory_iterator(touch()))
        inTouch.push_back(entry.path().filename().string());
    EXPECT_EQ(std::vector<std::string>{"orcl_datafiles_readonly_catalog.conf"}, inTouch);
    EXPECT_FALSE(fs::exists(platform::hostPath("/tal/evil_datafiles_readonly_catalog.conf")));
    EXPECT_FALSE(fs::exists(platform::hostPath("/tal/touch/evil_datafiles_readonly_catalog.conf")));

    // The whole text is compared, which also shows that the script ran exactly once. The 5 is the
    // count of the bracketed arguments.
    EXPECT_EQ("ASMOracleRestore.sh 5 [/u01/app/oracle] [data2] [oracle] [grid] [yes]\n"
              "SID=orcl HOME=/u01/app/oracle NLS=unset PATH=/u01/app/oracle SWITCH=true OFFSET=unset\n",
              runs());
    EXPECT_EQ("hard(ora.DATA2.dg)", crsAttribute("ora.orcl.db", "START_DEPENDENCIES"));
    const std::string log = log_.text();
    EXPECT_TRUE(holdsText(log, "Removing dependency with original diskgroup DATA1 after switched to diskgroup data2"))
        << log;
    // DATA2 must be recognised as the requested data2 whatever the case; an exact comparison would
    // take it for an original diskgroup and remove it as well.
    EXPECT_FALSE(holdsText(log, "original diskgroup DATA2 after")) << log;
    EXPECT_TRUE(holdsText(log, "RestoreService.Oracle:Switch starting ASM switch")) << log;
}

// The catalog copy is no condition for the switch: with either failure the mount still returns 0
// and the script still runs.
TEST_F(AsmSwitchOnMountTest, CatalogsThatCannotBeCopiedAreWarnedAboutAndTheSwitchGoesOn)
{
    std::ofstream(jobFolder() / kCatalog) << "+DATA/orcl/users01.dbf\n";
    const struct {
        const char* what;
        bool touchFolder;
        bool listingFails;
        const char* warning;
    } cases[] = {
        {"no target folder", false, false, "error while copying readonly datafile catalog"},
        {"an unreadable job folder", true, true, "unable to list the job folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(touch());
        // In the listing case the target folder exists, so the missing copy can only come from the
        // failed listing.
        if (c.touchFolder)
            fs::create_directories(touch());
        if (c.listingFails)
            platform::setFault("ListFolder", 5);
        // Emptied so that the warning found below belongs to this case.
        log_.clear();
        OracleRestoreService service(nullptr, &session_);
        EXPECT_EQ(0, switchOnMount(service));
        platform::clearFaults();
        EXPECT_TRUE(holdsText(log_.text(), c.warning)) << log_.text();
        EXPECT_FALSE(fs::exists(touch() / "orcl_datafiles_readonly_catalog.conf"));
        EXPECT_TRUE(holdsText(runs(), "ASMOracleRestore.sh 5")) << runs();
        // The fake adds its runs to this file; without removing it the second case could pass on
        // the first case's run.
        fs::remove(root_.path() / "switch.txt");
    }
}

// The script's own exit code 3 is not passed on: the mount answers 5712. This script replaces the
// one from SetUp(), so crs.xml is not put back either.
TEST_F(AsmSwitchOnMountTest, AFailedSwitchGives5712AndStillCountsTheLogsAsReplayed)
{
    writeSwitchScript("ASMOracleRestore.sh", "echo 'ORA-01110: data file 1'\nexit 3\n");
    OracleRestoreService service(nullptr, &session_);
    EXPECT_EQ(5712, switchOnMount(service));
    EXPECT_TRUE(service.getLogReplayed());
    // Nothing was switched: the resource keeps what the set-up left it.
    EXPECT_FALSE(holdsText(log_.text(), "after switched to diskgroup")) << log_.text();
}

} // namespace

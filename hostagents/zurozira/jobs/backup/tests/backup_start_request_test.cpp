// Reading a backup-start request: the refusals with their codes, the fields of an accepted request, and the
// configuration files received after it.
#include "hostagents/zurozira/jobs/backup/backup_controller.h"

#include "hostagents/platform/path_mapping.h"
#include "hostagents/zurozira/common/connector_script_executor.h"
#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/jobs/backup/testing/backup_job_host.h"
#include "hostagents/zurozira/oracle/asm_instance.h"
#include "hostagents/zurozira/session/session_context.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using backup_testing::ApplianceLink;

constexpr const char* kBackupStartRequestInstallDir = backup_testing::TestInstallation::kInstallDir;
// The session, the jobname in the requests and the folder below tmpdata share this name, so they
// have to be changed together.
constexpr const char* kJob = "Job_0042";

// The request's fields, in view.
class ReadingController : public BackupController {
public:
    using BackupController::appId_;
    using BackupController::appOptions_;
    using BackupController::appOtherCredential_;
    using BackupController::appPassword_;
    using BackupController::appScriptConfigured_;
    using BackupController::appScriptName_;
    using BackupController::appUser_;
    using BackupController::BackupController;
    using BackupController::scriptPassword_;
    using BackupController::scriptUser_;
    using BackupController::vgSnapReserveSpace_;
};

// Reads up to the end of the file whatever bytes it holds, including zero bytes. A file that
// cannot be opened gives an empty string.
std::string readText(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Uses the controller's own function, so these tests show that a checksum is compared and what
// follows from a mismatch, not that the sum itself is computed in a particular way.
std::string checksumOf(const std::string& content)
{
    return std::to_string(
        BackupController::computeChecksum(reinterpret_cast<const unsigned char*>(content.data()), content.size()));
}

class BackupStartRequestTest : public ::testing::Test {
protected:
    void SetUp() override { fresh(); }
    void TearDown() override
    {
        controller_.reset();
        link_.reset();
    }

    // A new session (the job's name set as the dispatcher sets it) with the installation's folders.
    void fresh()
    {
        // The old controller refers to the old link's session and must go before it. Both are gone
        // before the new link is made, so no two sessions overlap when a test calls this once per
        // case.
        controller_.reset();
        link_.reset();
        link_ = std::make_unique<ApplianceLink>();
        link_->session().setJobName(kJob);
        // The tmpdata folder is made, but not the job's folder in it, so a test can see whether
        // init() made that one.
        fs::create_directories(tmpData());
        fs::create_directories(scripts());
    }

    fs::path tmpData() { return platform::hostPath(std::string(kBackupStartRequestInstallDir) + "\\tmpdata"); }
    fs::path jobFolder() { return tmpData() / kJob; }
    fs::path scripts() { return platform::hostPath(std::string(kBackupStartRequestInstallDir) + "\\scripts"); }

    // The name is joined to the scripts folder as it stands: "../lvm.sh" puts an executable file
    // beside that folder, for the case that must refuse it. The mode is set explicitly because a
    // new file has no execute permission.
    void writeScript(const std::string& name, fs::perms mode = fs::perms::owner_all)
    {
        std::ofstream(scripts() / name) << "#!/bin/sh\nexit 0\n";
        fs::permissions(scripts() / name, mode);
    }

    // The appliance sends the bodies behind the request; the code init answers.
    int read(const std::string& request, const std::vector<std::string>& bodies = {})
    {
        controller_ = std::make_unique<ReadingController>(link_->session());
        // The bodies are put on the link before init() is called. init() reads them in this same
        // thread, so nobody could send them while it waits. Their order must be the one in which
        // the agent reads the files, which is not always the order of their announcement.
        for (const std::string& body : bodies)
            link_->send(body);
        return controller_->init(request);
    }

    backup_testing::TestInstallation installation_;
    std::unique_ptr<ApplianceLink> link_;
    std::unique_ptr<ReadingController> controller_;
};

const char* const kApp = "<application name='db1' type='SqlInstance'/>";

// The attributes and children go into the XML as they are, so a special character must already be
// escaped by the caller, like the "&#10;" in the job name with a line feed. Passing "" as children
// gives a request without an application.
std::string backupStart(const std::string& attributes, const std::string& children = kApp)
{
    return "<backup-start " + attributes + ">" + children + "</backup-start>";
}

// Describes a file that matches its content unless told otherwise: the size is the content's
// length, and an empty checksum argument means that the right one is computed. Tests pass "12345"
// to announce a damaged file and "0" to have the checksum left untested.
std::string configFile(const std::string& name, const std::string& content, const std::string& seq = "0",
                       const std::string& checksum = "")
{
    return "<configfile filename='" + name + "' size='" + std::to_string(content.size()) + "' checksum='" +
           (checksum.empty() ? checksumOf(content) : checksum) + "' fileseqnum='" + seq + "'/>";
}

TEST_F(BackupStartRequestTest, ARefusedRequestIsAnsweredWithItsCodeAndLeavesNothingBehind)
{
    const std::string ok = "jobname='Job_0042' level='volume'";
    // One refusal per row. bodies are the messages sent behind the request, code is expected both
    // from init() and in the reply, and setup, where there is one, prepares the disk for the case.
    struct Case {
        const char* name;
        std::string request;
        std::vector<std::string> bodies;
        int code;
        std::function<void()> setup;
    };
    // These two lie outside the test installation, as targets for links. The process number in the
    // name keeps test processes that run at the same time apart.
    const fs::path outside = fs::temp_directory_path() / ("zur-backup-start-outside-" + std::to_string(::getpid()));
    const fs::path outsideFolder = outside.string() + ".d";
    // The configuration file rows each break one step. "a.xml" announced with 6 bytes but sent
    // with 3 gives 5034. A wrong checksum on the second file gives 5035, and the first file,
    // already saved, must be removed again. A name with a folder in it, or a link in the place of
    // the file or of the job's folder, gives 5191.
    const std::vector<Case> cases = {
        {"empty text", "", {}, 5001, nullptr},
        {"not XML", "<backup-start", {}, 5006, nullptr},
        {"no job name", backupStart("level='volume'"), {}, 5006, nullptr},
        {"empty job name", backupStart("jobname='' level='volume'"), {}, 5006, nullptr},
        {"job name climbs", backupStart("jobname='..' level='volume'"), {}, 5006, nullptr},
        {"job name with a folder", backupStart("jobname='a\\b' level='volume'"), {}, 5006, nullptr},
        {"job name with a drive", backupStart("jobname='C:x' level='volume'"), {}, 5006, nullptr},
        {"job name with a line feed", backupStart("jobname='a&#10;b' level='volume'"), {}, 5006, nullptr},
        {"no level", backupStart("jobname='Job_0042'"), {}, 5007, nullptr},
        {"file level", backupStart("jobname='Job_0042' level='file'"), {}, 5008, nullptr},
        {"incremental", backupStart(ok + " backuptype='incremental'"), {}, 5009, nullptr},
        {"no application", backupStart(ok, ""), {}, 5010, nullptr},
        {"application without type", backupStart(ok, "<application name='db1'/>"), {}, 5010, nullptr},
        {"config file without size",
         backupStart(ok,
                     std::string(kApp) + "<metadataconfigfiles><configfile filename='a.xml'/></metadataconfigfiles>"),
         {},
         5033,
         nullptr},
        {"empty config file",
         backupStart(ok, std::string(kApp) + "<metadataconfigfiles><configfile filename='a.xml' size='0'/>"
                                             "</metadataconfigfiles>"),
         {""},
         5033,
         nullptr},
        {"short config file",
         backupStart(ok, std::string(kApp) + "<metadataconfigfiles>" + configFile("a.xml", "abcdef") +
                             "</metadataconfigfiles>"),
         {"abc"},
         5034,
         nullptr},
        {"second file damaged after the first was saved",
         backupStart(ok, std::string(kApp) + "<metadataconfigfiles>" + configFile("a.xml", "abc", "1") +
                             configFile("b.xml", "xyz", "2", "12345") + "</metadataconfigfiles>"),
         {"abc", "xyz"},
         5035,
         nullptr},
        {"file name climbs",
         backupStart(ok, std::string(kApp) + "<metadataconfigfiles>" + configFile("..\\evil.xml", "abc") +
                             "</metadataconfigfiles>"),
         {"abc"},
         5191,
         nullptr},
        {"file name with a folder",
         backupStart(ok, std::string(kApp) + "<metadataconfigfiles>" + configFile("sub/evil.xml", "abc") +
                             "</metadataconfigfiles>"),
         {"abc"},
         5191,
         nullptr},
        {"file is a link",
         backupStart(ok, std::string(kApp) + "<metadataconfigfiles>" + configFile("a.xml", "abc") +
                             "</metadataconfigfiles>"),
         {"abc"},
         5191,
         [&] {
             // If the link were followed when the file is saved, this text would be overwritten
             // with "abc"; it is read again after the loop.
             std::ofstream(outside) << "kept";
             fs::create_directories(jobFolder());
             fs::create_symlink(outside, jobFolder() / "a.xml");
         }},
        {"job folder is a link",
         backupStart(ok, std::string(kApp) + "<metadataconfigfiles>" + configFile("a.xml", "abc") +
                             "</metadataconfigfiles>"),
         {"abc"},
         5191,
         [&] {
             // Here the job's folder itself is a link to an existing folder. Nothing may be
             // written through it, so the target must still be empty after the loop.
             fs::create_directories(outsideFolder);
             fs::create_directory_symlink(outsideFolder, jobFolder());
         }},
        {"reserve too large",
         backupStart(ok + " policyoptions='vgsnapreservespace#70000'",
                     "<application name='vg1' type='LVM Volume' options='genericlvmscriptname#lvm.sh'/>"),
         {},
         5001,
         nullptr},
        {"negative reserve for a custom application",
         backupStart(ok + " policyoptions='vgsnapreservespace#-1'",
                     "<application name='c1' type='Generic' customapp='true'/>"),
         {},
         5001,
         nullptr},
        {"LVM without its script", backupStart(ok, "<application name='vg1' type='LVM Volume'/>"), {}, 5560, nullptr},
        {"LVM script outside the scripts folder",
         backupStart(ok, "<application name='vg1' type='LVM Volume' options='genericlvmscriptname#..\\lvm.sh'/>"),
         {},
         5560,
         [&] { writeScript("../lvm.sh"); }},
        {"script name outside the scripts folder", backupStart(ok + " scriptname='x\\..\\..\\y'"), {}, 5560, nullptr},
        {"LVM script not executable",
         backupStart(ok, "<application name='vg1' type='LVM Volume' options='genericlvmscriptname#lvm.sh'/>"),
         {},
         5562,
         [&] { writeScript("lvm.sh", fs::perms::owner_read | fs::perms::owner_write); }},
        {"script user cannot log on",
         backupStart(ok + " scriptname='x' authusername='nobody' authpassword='" + encryptString("wrong") + "'"),
         {},
         861,
         [&] { writeScript("appid.x.bat"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        // Runs after fresh(), because it needs the installation's folders, and before the request
        // is read.
        if (c.setup)
            c.setup();
        // Looks at the entry itself and not at what it points to, so a link in the folder's place
        // counts as being there.
        const bool folderBefore = fs::exists(fs::symlink_status(jobFolder()));
        EXPECT_EQ(c.code, read(c.request, c.bodies));
        // The refusal has to reach the appliance as well as the caller: the first reply is an
        // agentError that carries the same code as init() returned.
        XmlCommand reply;
        reply.parse(link_->nextReply());
        EXPECT_EQ("agentError", reply.name);
        EXPECT_EQ(std::to_string(c.code), reply.getAttribute("errorcode"));
        // No received file may stay in the table after a refusal, even when some were accepted
        // before the failing one.
        EXPECT_TRUE(controller_->getConfigFiles().empty());
        // What stood there before stays as it was; otherwise nothing was made.
        if (!folderBefore) {
            EXPECT_TRUE(fs::is_empty(tmpData()));
        }
    }
    // Neither link was followed. Both targets are removed by hand because they are not part of the
    // test installation.
    EXPECT_EQ("kept", readText(outside));
    EXPECT_TRUE(fs::is_empty(outsideFolder));
    fs::remove(outside);
    fs::remove_all(outsideFolder);
}

TEST_F(BackupStartRequestTest, AnAcceptedRequestFillsTheJobItsItemsAndTheSession)
{
    writeScript("lvm.sh");
    const std::string request =
        "<backup-start jobname='Job_0042' level='volume' appid='4711' mapped='yes' logModelV2='yes' "
        "prevdbBeginPit='1' prevdbEndPit='2' prevlogBeginPit='3' prevlogEndPit='18446744073709551615' "
        "faillogbackupforunsupporteddb='true' "
        "asmoptions='asmuser#grid|asmpassword#" +
        encryptString("asm secret") + "' hostappcredentials='appuser#sa|apppassword#" + encryptString("app secret") +
        "|appothercredential#" + encryptString("other") +
        "' policyoptions='forceoobbackup#1|ausize#4|usegpfs#true|uselvmcbt#yes|forcefulldbdump#true|"
        "scriptinittimeout#7|scriptfinishtimeout#8|scriptfreezetimeout#9|scriptunfreezetimeout#10|"
        "vgsnapreservespace#35'>"
        "<application name='db1' type='SqlInstance' path='C:\\data' mountpoint='M:' subdir='s' username='u' "
        "password='p' options='a#1'>"
        "<exclude><application name='x1'/></exclude><include><application name='x2'/></include>"
        "<volume name='n' uuid='u1' junctionPath='/j' exportPath='/e'/>"
        "<childApps><application name='c1' type='SqlDatabase' options='o'/></childApps></application>"
        "<application name='vm1' type='KVMBackup' id='7'><volume name='d1' storagedomain='sd' vmdisk='v' "
        "provisionedsize='10' actualsize='5'/></application>"
        "<application type='KVMBackup'/>"
        "<application name='h1' type='SAPHANA'/>"
        "<application name='vg1' type='LVM Volume' options='genericlvmscriptname#lvm.sh,other.sh'>"
        "<volume lvname='lv' vgname='vg' friendlyname='data'/></application>"
        "<virtualDisks><virtualDisk staginglun='L1' localId='0:0:1:2' pciSlotNumber='3' lunidtype='hctl'/>"
        "<virtualDisk staginglun='L2'/></virtualDisks>"
        "<prevLogComponents><component disksize='100' freespace='50'/><component disksize='200' freespace='60'/>"
        "</prevLogComponents></backup-start>";
    // The request uses nearly every field at once. It must be accepted before anything else is
    // looked at, so a refusal stops the test here.
    ASSERT_EQ(0, read(request));
    ReadingController& c = *controller_;
    EXPECT_EQ(kJob, c.getJobName());
    // The request names no backup type, and a missing one reads as "copy".
    EXPECT_EQ("copy", c.getBackupType());
    EXPECT_TRUE(c.isMapped());
    EXPECT_FALSE(c.isNoUnmap());
    EXPECT_TRUE(c.isLogModelV2());
    // This is the largest unsigned 64-bit number, so the value must be read and kept as unsigned
    // all the way.
    EXPECT_EQ(18446744073709551615ull, c.getPrevLogEndPit());
    EXPECT_EQ(1u, c.getPrevDbBeginPit());
    EXPECT_TRUE(c.failLogBackupForUnsupportedDb());
    EXPECT_TRUE(c.isForceOobBackup());
    EXPECT_TRUE(c.useGpfs());
    EXPECT_TRUE(c.useLvmCbt());
    EXPECT_TRUE(c.forceFullDbDump());
    EXPECT_TRUE(c.hasScriptedDatabaseApp());
    EXPECT_TRUE(c.getFixedFlag());
    // The four limits have different values, so two that were swapped would be noticed. The order
    // is init, finish, freeze, unfreeze.
    EXPECT_EQ((std::vector<int32_t>{7, 8, 9, 10}),
              (std::vector<int32_t>{c.getScriptInitTimeout(), c.getScriptFinishTimeout(), c.getScriptFreezeTimeout(),
                                    c.getScriptUnfreezeTimeout()}));
    EXPECT_EQ(35u, c.vgSnapReserveSpace_);
    EXPECT_EQ("sa", c.appUser_);
    EXPECT_EQ("app secret", c.appPassword_);
    EXPECT_EQ("other", c.appOtherCredential_);
    // The asmoptions and the allocation unit size are not kept in the controller but in the object
    // that instance() returns, so they are asked for there. The password arrives encrypted in the
    // request and is held here in plain form.
    EXPECT_EQ("grid", ASMInstance::instance()->getUser());
    EXPECT_EQ("asm secret", ASMInstance::instance()->getPassword());
    EXPECT_EQ(4, ASMInstance::instance()->getAllocationUnitSize());
    EXPECT_EQ("grid", readText(platform::hostPath(std::string("/tal/touch/grid.keeper"))));
    // With two components, 100/50 and 200/60, the values of the second are kept; they are not
    // added up to 300/110.
    EXPECT_EQ(200u, c.getPrevLogDiskSize());
    EXPECT_EQ(60u, c.getPrevLogFreeSpace());

    // The application names follow each other without a separator; a general item adds "#" and its path.
    EXPECT_EQ("db1#C:\\datavm1h1vg1", link_->session().getApplicationName());
    EXPECT_EQ("4711", link_->session().getApplicationId());
    EXPECT_EQ("4711", c.appId_);

    // Five application elements stand directly in the request, but the KVMBackup without a name
    // makes no item. The indexes are therefore 0 for db1, 1 for vm1, 2 for h1 and 3 for vg1. The
    // applications nested in exclude, include and childApps belong to db1.
    ASSERT_EQ(4u, c.getBackupItems().size());
    BackupItem& db = c.getBackupItems()[0];
    EXPECT_EQ("C:\\data", db.getPath());
    EXPECT_EQ("M:", db.getMountPoint());
    // The item has both an exclude and an include list. The mode ends up as "include", while the
    // names of both lists are collected in the order of the request.
    EXPECT_EQ("include", db.getFilterMode());
    EXPECT_EQ((std::vector<std::string>{"x1", "x2"}), db.getFilterNames());
    ASSERT_EQ(1u, db.getNasVolumes().size());
    EXPECT_EQ("/j", db.getNasVolumes()[0].getJunctionPath());
    ASSERT_EQ(1u, db.getChildItems().size());
    EXPECT_EQ("o", db.getChildItems()[0].getOptions());
    // The snapshot reserve of 35 from the policy options is not given to this item; the "LVM
    // Volume" item further down does get it.
    EXPECT_EQ(0u, db.getSnapReserve());

    BackupItem& vm = c.getBackupItems()[1];
    EXPECT_EQ("7", vm.getId());
    ASSERT_EQ(1u, vm.getVolumes().size());
    // The fields s0 to s8 have no telling names, so their order matters. For a KVMBackup disk s0
    // is the name, s1 the storage domain and s2 both joined, "sd/d1"; s3 is the vmdisk, s5 the
    // provisioned and s6 the actual size.
    const BackupItem::VolumeInfo& disk = *vm.getVolumes()[0];
    EXPECT_EQ(
        (std::vector<std::string>{"d1", "sd", "sd/d1", "v", "", "10", "5", "", ""}),
        (std::vector<std::string>{disk.s0, disk.s1, disk.s2, disk.s3, disk.s4, disk.s5, disk.s6, disk.s7, disk.s8}));

    BackupItem& vg = c.getBackupItems()[3];
    EXPECT_EQ(35u, vg.getSnapReserve());
    ASSERT_EQ(1u, vg.getVolumes().size());
    // For an "LVM Volume" item s2 holds the friendly name, so what a field means depends on the
    // type of the item.
    EXPECT_EQ("data", vg.getVolumes()[0]->s2);
    // The "LVM Volume" item's script is the first of its list and must be run.
    EXPECT_EQ("lvm.sh", c.appScriptName_);
    EXPECT_TRUE(c.appScriptConfigured_);
    EXPECT_EQ((std::vector<std::string>{"lvm.sh", "other.sh"}), c.getAppOptionList("genericlvmscriptname"));

    ASSERT_EQ(2u, c.getVirtualDisks().size());
    // The lunidtype "hctl" reads as 3. The second disk does not give one and gets 0.
    EXPECT_EQ(3, c.getVirtualDisks()[0].lunIdType);
    EXPECT_EQ("0:0:1:2", c.getVirtualDisks()[0].lunLocalId);
    EXPECT_EQ(3, c.getVirtualDisks()[0].pciSlotNumber);
    EXPECT_EQ(0, c.getVirtualDisks()[1].lunIdType);
}

TEST_F(BackupStartRequestTest, FlagsAndScriptSettingsFollowTheRequestsForm)
{
    // Each row adds its attributes to a minimal request. timeouts are in the order init, finish,
    // freeze, unfreeze; when the request gives none, 120, 60, 300 and 300 are expected, with a
    // snapshot reserve of 20.
    struct Case {
        const char* name;
        std::string attributes;
        std::string children;
        std::string backupType;
        bool noUnmap;
        bool noUnmount;
        std::string scriptName;
        std::vector<int32_t> timeouts;
        uint32_t reserve;
        std::string backupTypeVariable; // TAL_BACKUPTYPE of the super-scripts; empty: not set
    };
    const std::string scripts = "<scripts><script phase='pre' path='pre.bat'/></scripts>";
    // Carries a script, its user, the four limits and the reserve at once. The same text is used
    // with and without super-scripts, to show that their presence turns all of these off.
    const std::string policy = " scriptname='s' authusername='u' policyoptions='scriptinittimeout#1|"
                               "scriptfinishtimeout#2|scriptfreezetimeout#3|scriptunfreezetimeout#4|"
                               "vgsnapreservespace#5'";
    // Three rules are pinned here. nounmount counts just when nounmap is set too. A limit that is
    // no number, "soon", leaves the default in place instead of refusing the request. With
    // super-scripts, a full backup sets TAL_BACKUPTYPE to app_logtruncate and a copy to
    // app_nologtruncate.
    const std::vector<Case> cases = {
        {"defaults", "", kApp, "copy", false, false, "", {120, 60, 300, 300}, 20, ""},
        {"nounmount without nounmap", " nounmount='yes'", kApp, "copy", false, false, "", {120, 60, 300, 300}, 20, ""},
        {"nounmount with nounmap",
         " nounmap='yes' nounmount='yes' backuptype='full'",
         kApp,
         "full",
         true,
         true,
         "",
         {120, 60, 300, 300},
         20,
         ""},
        {"script settings", policy, kApp, "copy", false, false, "appid.s.bat", {1, 2, 3, 4}, 5, ""},
        {"a limit that is no number keeps its default",
         " policyoptions='scriptinittimeout#soon'",
         kApp,
         "copy",
         false,
         false,
         "",
         {120, 60, 300, 300},
         20,
         ""},
        {"super-scripts ignore them",
         policy + " backuptype='full'",
         std::string(kApp) + scripts,
         "full",
         false,
         false,
         "",
         {120, 60, 300, 300},
         20,
         "app_logtruncate"},
        {"super-scripts of a copy",
         "",
         std::string(kApp) + scripts,
         "copy",
         false,
         false,
         "",
         {120, 60, 300, 300},
         20,
         "app_nologtruncate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        ASSERT_EQ(0, read(backupStart("jobname='Job_0042' level='volume'" + c.attributes, c.children)));
        EXPECT_EQ(c.backupType, controller_->getBackupType());
        EXPECT_EQ(c.noUnmap, controller_->isNoUnmap());
        EXPECT_EQ(c.noUnmount, controller_->isNoUnmount());
        // The short name from the request is expanded: scriptname='s' becomes "appid.s.bat". With
        // super-scripts in the request the name stays empty.
        EXPECT_EQ(c.scriptName, controller_->appScriptName_);
        // An optional script that is not there is not run.
        EXPECT_FALSE(controller_->appScriptConfigured_);
        EXPECT_EQ(c.timeouts, (std::vector<int32_t>{
                                  controller_->getScriptInitTimeout(), controller_->getScriptFinishTimeout(),
                                  controller_->getScriptFreezeTimeout(), controller_->getScriptUnfreezeTimeout()}));
        EXPECT_EQ(c.reserve, controller_->vgSnapReserveSpace_);
        // The script user is taken over together with the script name, so it must be empty in each
        // row that has no name.
        EXPECT_EQ(c.scriptName.empty() ? "" : "u", controller_->scriptUser_);
        // A copy of its own, because looking up a missing name with [] adds an empty entry. A
        // variable that is not set therefore compares equal to "".
        std::map<std::string, std::string> environment = controller_->scriptExecutor().getEnvironment();
        EXPECT_EQ(c.backupTypeVariable, environment["TAL_BACKUPTYPE"]);
    }
}

TEST_F(BackupStartRequestTest, ConfigFilesArriveInSequenceOrderAndAreKeptAsSentForTheAgentAlone)
{
    // Announced 2, 1, 2: sent as 1, then the two numbered 2 in the order announced. A checksum of 0 is not tested.
    const char kCatalog[] = "<hostObjectMetadata>\n\0binary\r\n</hostObjectMetadata>";
    // The text contains a zero byte, so its length is given explicitly; built from the bare
    // pointer, the string would end there. One is subtracted for the closing zero of the literal.
    const std::string catalog(kCatalog, sizeof(kCatalog) - 1);
    const std::string second(70000, 'x');
    const std::string third = "abcd";
    const std::string request =
        backupStart("jobname='Job_0042' level='volume'",
                    std::string(kApp) + "<metadataconfigfiles>" + configFile("second.bin", second, "2") +
                        configFile("Catalog.xml", catalog, "1") + configFile("third.txt", third, "2", "0") +
                        "</metadataconfigfiles>");
    // The bodies are sent by sequence number and not as announced: Catalog.xml has 1, then
    // second.bin and third.txt, both 2, keep the order of their announcement. If the agent read
    // them in another order, sizes and checksums would not match.
    ASSERT_EQ(0, read(request, {catalog, second, third}));

    struct stat folder {};
    // lstat does not follow links, so the mode checked is that of the entry in tmpdata itself.
    ASSERT_EQ(0, ::lstat(jobFolder().c_str(), &folder));
    // The mask drops the file type and keeps the permission bits together with the set-id and
    // sticky bits, so none of these may be set either. The folder is open to its owner alone, as
    // are the files below with 0600.
    EXPECT_EQ(0700u, folder.st_mode & 07777);
    ConfigFileTable& files = controller_->getConfigFiles();
    ASSERT_EQ(3u, files.size());
    for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
             {"Catalog.xml", catalog}, {"second.bin", second}, {"third.txt", third}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(content, readText(jobFolder() / name));
        struct stat file {};
        ASSERT_EQ(0, ::stat((jobFolder() / name).c_str(), &file));
        EXPECT_EQ(0600u, file.st_mode & 07777);
        // Open at its start for the job to read.
        FILE* stream = files.at(name);
        ASSERT_NE(nullptr, stream);
        // The buffer has exactly the size of the content. A stream left at its end after the file
        // was saved would return 0 bytes here.
        std::string read(content.size(), '\0');
        EXPECT_EQ(content.size(), std::fread(&read[0], 1, read.size(), stream));
        EXPECT_EQ(content, read);
    }
}

TEST_F(BackupStartRequestTest, WhenTheJobEndsTheFilesItReceivedGoAndItsOwnFolderWithThem)
{
    const std::string catalog = "<hostObjectMetadata>previous</hostObjectMetadata>";
    const std::string request =
        backupStart("jobname='Job_0042' level='volume'", std::string(kApp) + "<metadataconfigfiles>" +
                                                             configFile("Catalog.xml", catalog) + "</metadataconfigfiles>");
    struct Case {
        const char* name;
        std::function<void()> setup;
    };
    // Both cases check that the folder tree after the job equals the one before it. They differ in
    // who made the job's folder: one that the job made must go, one that was already there must
    // stay with its other content.
    const Case cases[] = {
        {"the job made its folder", nullptr},
        // Not the backup job's folder: only what the job received goes.
        {"a mount job's folder of the same name was there",
         [&] {
             fs::create_directories(jobFolder());
             std::ofstream(jobFolder() / "vm_device_blob") << "<vm_device_blob/>";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        // Starts from an empty tmpdata folder, so that nothing a previous case left can get into
        // the listings.
        fs::remove_all(tmpData());
        fs::create_directories(tmpData());
        // What a mount job saved for a remount lies beside the job folders.
        std::ofstream(tmpData() / "Image_0042_restore-init") << "<restore-init/>";
        if (c.setup)
            c.setup();
        // Taken after the setup and before the request is read, so it holds the saved restore-init
        // file and, in the second case, the folder with vm_device_blob.
        const auto before = backup_testing::treeListing(tmpData().string());
        ASSERT_EQ(0, read(request, {catalog}));
        // Shows that the file really was on disk in between; without this check the comparison at
        // the end would also hold if nothing had ever been saved.
        EXPECT_EQ(catalog, readText(jobFolder() / "Catalog.xml"));
        // The job ends (whatever its outcome, its controller goes with its session).
        controller_.reset();
        // In the first case Job_0042 must be gone altogether. In the second the folder and
        // vm_device_blob remain and just Catalog.xml is removed. The saved restore-init file
        // beside them stays in both.
        EXPECT_EQ(before, backup_testing::treeListing(tmpData().string()));
    }
}

} // namespace

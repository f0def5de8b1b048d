// Reading a restore-init request: the refusals, the job's parameters, and the saved requests of a mounted image.
#include "hostagents/zurozira/jobs/restore/restore_controller.h"

#include "hostagents/platform/path_mapping.h"
#include "hostagents/zurozira/common/connector_script_executor.h"
#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/jobs/backup/testing/backup_job_host.h"
#include "hostagents/zurozira/jobs/restore/testing/restore_job_host.h"
#include "hostagents/zurozira/oracle/asm_instance.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using backup_testing::ApplianceLink;
using restore_testing::TestRestoreController;

// The path as the agent writes it. Tests go to the real folder through tmpData(), which maps it to
// the host, and use this form when they look for the path in the log.
constexpr const char* kRestoreInitRequestTmpData = "C:\\Program Files\\Talvoro\\tmpdata";

// The attributes and children are pasted in unescaped, so the caller supplies valid XML. The job
// name is always the valid Job_7, and the test of refused requests therefore writes its requests
// out in full.
std::string bareRestoreInit(const std::string& attributes, const std::string& children = "")
{
    return "<restore-init jobname=\"Job_7\" " + attributes + ">" + children + "</restore-init>";
}

// Reads in binary mode, so a saved request is compared byte for byte. A file that cannot be opened
// reads as an empty string, so a comparison with a request text also fails when the file is
// missing.
std::string readText(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An element as the job keeps it: serialised on its own, with its declaration.
std::string serialised(const std::string& xml)
{
    // Goes through the same parse and output as a request's elements, so the expected text does
    // not depend on how the serialiser writes attributes or its declaration.
    XmlCommand element;
    element.parse(xml);
    return element.toXml(false);
}

// Each call of read makes a new controller over the current link, and fresh replaces the link as
// well. Tests whose cases leave files, settings or replies behind call fresh between them.
class RestoreInitRequestTest : public ::testing::Test {
protected:
    void SetUp() override { fresh(); }
    // Releases the controller before the link it was built over, and both before the installation,
    // which as a member goes later.
    void TearDown() override
    {
        controller_.reset();
        link_.reset();
    }

    void fresh()
    {
        // Both are released before the new link is made, in the same order as in TearDown, so the
        // old link and the new one never exist together.
        controller_.reset();
        link_.reset();
        link_ = std::make_unique<ApplianceLink>();
    }

    // init of a new controller with the request; its code.
    int read(const std::string& request)
    {
        // Stays in place after init whatever the code, so a test can also look at the state of a
        // controller that refused its request.
        controller_ = std::make_unique<TestRestoreController>(link_->session());
        return controller_->init(request);
    }
    // Valid only after read; before that, and after fresh, there is no controller to refer to.
    TestRestoreController& job() { return *controller_; }

    fs::path tmpData() const { return platform::hostPath(std::string(kRestoreInitRequestTmpData)); }
    // The names in tmpdata; none when it does not exist.
    std::set<std::string> tmpDataNames() const
    {
        std::set<std::string> names;
        // With an error code the iterator of a missing folder is simply at its end. Without it the
        // constructor would throw, and several tests expect exactly that no folder was made.
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(tmpData(), error))
            names.insert(entry.path().filename().string());
        return names;
    }
    void putInTmpData(const std::string& name, const std::string& content = "saved")
    {
        fs::create_directories(tmpData());
        // The stream is a temporary, closed at the end of the statement, so the content is on disk
        // before the next line runs. An existing file of that name is overwritten.
        std::ofstream(tmpData() / name, std::ios::binary) << content;
    }

    // Declared before the link and the controller, so it is made before them and outlasts them.
    backup_testing::TestInstallation installation_;
    std::unique_ptr<ApplianceLink> link_;
    std::unique_ptr<TestRestoreController> controller_;
};

// A refusal has to leave nothing behind: init returns the code, the appliance gets an agentError
// with the same code, no state is made and no request is saved.
TEST_F(RestoreInitRequestTest, ARequestThatCannotBeReadIsAnsweredWithAnAgentErrorAndMakesNoState)
{
    struct Case {
        const char* name;
        std::string request;
        // Only the empty request is a syntax error with 5001. Text that is not XML gives 5032,
        // because no job name is found in it.
        int code;
        // A job name that holds a separator, a drive or a step to the parent folder gets the same
        // answer as a missing one. Such a name could lead out of a folder if it were used in a
        // path.
        const char* message;
    } cases[] = {
        {"empty", "", 5001, "Invalid XML syntax"},
        {"no jobname", "<restore-init opname=\"mount\" backupname=\"Image_7\"/>", 5032, "Missing jobname"},
        {"empty jobname", "<restore-init jobname=\"\" opname=\"mount\" backupname=\"Image_7\"/>", 5032,
         "Missing jobname"},
        {"not XML", "restore-init jobname=Job_7 opname=mount backupname=Image_7", 5032, "Missing jobname"},
        {"jobname leaving its folder", "<restore-init jobname=\"..\\config\" opname=\"mount\" backupname=\"Image_7\"/>",
         5032, "Missing jobname"},
        {"jobname with a separator", "<restore-init jobname=\"a/b\" opname=\"mount\" backupname=\"Image_7\"/>", 5032,
         "Missing jobname"},
        {"jobname naming a drive", "<restore-init jobname=\"C:\" opname=\"mount\" backupname=\"Image_7\"/>", 5032,
         "Missing jobname"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.code, read(c.request));
        XmlCommand error;
        error.parse(link_->nextReply());
        EXPECT_EQ("agentError", error.name);
        EXPECT_EQ(std::to_string(c.code), error.getAttribute("errorcode"));
        EXPECT_EQ(c.message, error.getAttribute("errormessage"));
        // The attribute must be absent altogether; an empty one would fail here too.
        EXPECT_FALSE(error.findAttribute("warningmessage"));
        // Looks at two of the job's states. They are made only for an accepted request, so the
        // pointers are still null.
        EXPECT_EQ(nullptr, job().restorePreCleanup_);
        EXPECT_EQ(nullptr, job().processRestoreStatus_);
        // Except for the empty one, the requests name a mount and the image Image_7, which in a
        // valid request would be saved, so an empty folder shows that the refusal comes before the
        // saving.
        EXPECT_TRUE(tmpDataNames().empty());
        fresh();
    }
}

// The comparison is exact and heeds case: "True", "YES" and "1" are false, as is an empty value.
TEST_F(RestoreInitRequestTest, FlagsAreTrueOnlyWhenWrittenTrueOrYes)
{
    const struct {
        const char* value;
        bool expected;
    } cases[] = {{"true", true}, {"yes", true}, {"True", false}, {"YES", false}, {"1", false}, {"", false}};
    // The spelling mulitRestore is the attribute's real name in the request. Correcting it here
    // would make the flag read as absent.
    const char* const flags[] = {"mulitRestore", "mulitRestoreEnd", "appaware",   "rebootRemount",   "remount",
                                 "logModelV2",   "avoidRescan",     "nasStaging", "failOnMountError"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // Sets the nine flags together in one request, so a getter wired to the wrong attribute is
        // not noticed here; what is tested is how a value is read.
        std::string attributes = "opname=\"restore\"";
        for (const char* flag : flags)
            attributes += std::string(" ") + flag + "=\"" + c.value + "\"";
        ASSERT_EQ(0, read(bareRestoreInit(attributes)));
        // Keyed by attribute name, so that a failure tells which flag was misread.
        const std::map<std::string, bool> flagsRead = {{"mulitRestore", job().getMultiRestore()},
                                                       {"mulitRestoreEnd", job().getMultiRestoreEnd()},
                                                       {"appaware", job().getAppAware()},
                                                       {"rebootRemount", job().getRebootRemount()},
                                                       {"remount", job().getRemount()},
                                                       {"logModelV2", job().getLogModelV2()},
                                                       {"avoidRescan", job().getAvoidRescan()},
                                                       {"nasStaging", job().getNasStaging()},
                                                       {"failOnMountError", job().getFailOnMountError()}};
        for (const auto& [flag, value] : flagsRead)
            EXPECT_EQ(c.expected, value) << flag;
    }
    // Absent flags are false.
    ASSERT_EQ(0, read(bareRestoreInit("opname=\"restore\"")));
    EXPECT_FALSE(job().getMultiRestore() || job().getAppAware() || job().getRemount() || job().getFailOnMountError());
}

// The opname is matched exactly, and one that is not known leaves the operation at None while init
// still succeeds. A restore becomes a mount if it has restore locations that name a volume or use
// the source location; an element with usesourcelocation="false" and no volume changes nothing.
TEST_F(RestoreInitRequestTest, TheOpnameChoosesTheOperation)
{
    const struct {
        const char* opName;
        const char* children;
        int32_t operation;
    } cases[] = {
        {"mount", "", RestoreController::Mount},
        {"scrub-mount", "", RestoreController::Mount},
        {"testfailover", "", RestoreController::Mount},
        {"unmount", "", RestoreController::Unmount},
        {"scrub-unmount", "", RestoreController::Unmount},
        {"deletetest", "", RestoreController::Unmount},
        {"restore", "", RestoreController::Restore},
        {"restore", "<restore-locations usesourcelocation=\"true\"/>", RestoreController::Mount},
        {"restore", "<restore-locations><volume source=\"D:\\\" target=\"F:\\\"/></restore-locations>",
         RestoreController::Mount},
        {"restore", "<restore-locations usesourcelocation=\"false\"/>", RestoreController::Restore},
        {"restore-file", "", RestoreController::RestoreFile},
        {"recoverfiles", "", RestoreController::RecoverFiles},
        {"Mount", "", RestoreController::None},
        {"promote", "", RestoreController::None},
        {"", "", RestoreController::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.opName) + " " + c.children);
        ASSERT_EQ(0, read(bareRestoreInit(std::string("opname=\"") + c.opName + "\"", c.children)));
        EXPECT_EQ(c.operation, job().getOperationType());
        // The name is kept as it was written, also where the operation differs from it, as for a
        // restore that runs as a mount.
        EXPECT_EQ(c.opName, job().getOpName());
    }
}

// Missing and empty are two different things: without the attribute the opname is taken over,
// while an attribute written empty stays empty. With neither name in the request the result is
// empty as well.
TEST_F(RestoreInitRequestTest, TheMultiRestoreOpnameIsTheOpnameOnlyWhenItIsMissing)
{
    const struct {
        const char* attributes;
        const char* multiRestoreOpName;
    } cases[] = {
        {"opname=\"mount\"", "mount"},
        {"opname=\"mount\" multiRestoreOpname=\"\"", ""},
        {"opname=\"mount\" multiRestoreOpname=\"unmount\"", "unmount"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attributes);
        ASSERT_EQ(0, read(bareRestoreInit(c.attributes)));
        EXPECT_EQ(c.multiRestoreOpName, job().getMultiRestoreOpName());
    }
}

// The options are pairs of name#value separated by "|", in either order. Without cafscripttimeout
// the default of 172800 seconds applies, which is 48 hours.
TEST_F(RestoreInitRequestTest, PolicyOptionsGiveTheLogTypeAndTheScriptTimeout)
{
    const struct {
        const char* attributes;
        const char* quorlinType;
        const char* timeout;
        // A null pointer means that no line about the timeout may appear at all: it is logged only
        // when there are options to read, even if these do not set a timeout.
        const char* logLine;
    } cases[] = {
        {"", "", "172800", nullptr},
        // Written empty, the options read as missing.
        {"policyoptions=\"\"", "", "172800", nullptr},
        {"policyoptions=\"quorlintype#log\"", "log", "172800",
         "RestoreController: CAF timeout value is default (172800 sec.)"},
        {"policyoptions=\"cafscripttimeout#600|quorlintype#full\"", "full", "600",
         "RestoreController: CAF timeout value=600"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attributes);
        core_testing::LogCapture log;
        ASSERT_EQ(0, read(bareRestoreInit(std::string("opname=\"mount\" ") + c.attributes)));
        EXPECT_EQ(c.quorlinType, job().getQuorlinType());
        EXPECT_EQ(c.timeout, job().getScriptTimeout());
        // Only the type "log" makes a log backup; "full" and a missing type do not.
        EXPECT_EQ(std::string(c.quorlinType) == "log", job().isLogBackup());
        if (c.logLine)
            EXPECT_NE(std::string::npos, log.text().find(c.logLine));
        else
            EXPECT_EQ(std::string::npos, log.text().find("CAF timeout"));
    }
}

// The request repeats its elements on purpose to show which of them count: the first discover
// element, the first app of the first applications element, but the first app of every
// logmountmap.
TEST_F(RestoreInitRequestTest, TheImagesApplicationsVolumesAndProvisioningOptionsAreKept)
{
    const std::string vol1 = "<vol backedupmountpoint=\"D:\\\" mountedmountpoint=\"E:\\\"/>";
    const std::string vol2 = "<vol backedupmountpoint=\"G:\\\" mountedmountpoint=\"H:\\\"/>";
    const std::string otherApp = "<vol backedupmountpoint=\"X:\\\"/>";
    const std::string log1 = "<vol backedupmountpoint=\"L:\\\"/>";
    const std::string log2 = "<vol backedupmountpoint=\"M:\\\"/>";
    const std::string log3 = "<vol backedupmountpoint=\"N:\\\"/>";
    const std::string application1 = "<application name=\"db1\" type=\"SqlServerWriter\"/>";
    const std::string application2 = "<application name=\"db2\" type=\"SqlServerWriter\"/>";
    const std::string request = bareRestoreInit(
        "opname=\"mount\"", "<discover><applications>" + application1 + application2 +
                                "</applications></discover>"
                                "<discover><applications><application name=\"ignored\"/></applications></discover>"
                                "<applications><app>" +
                                vol1 + vol2 + "</app><app>" + otherApp +
                                "</app></applications>"
                                "<applications><app><vol backedupmountpoint=\"Y:\\\"/></app></applications>"
                                "<logmountmap><applications><app>" +
                                log1 + log2 + "</app><app>" + otherApp +
                                "</app></applications></logmountmap>"
                                "<logmountmap><applications><app>" +
                                log3 +
                                "</app></applications></logmountmap>"
                                "<provisioning-options><dbname>db9</dbname><recover>true</recover>"
                                "<restorableobject name=\"db1\"><dbname>db1copy</dbname></restorableobject>"
                                "<restorableobject><dbname>unnamed</dbname></restorableobject></provisioning-options>"
                                "<mountreplacerestore/>");
    ASSERT_EQ(0, read(request));
    EXPECT_EQ((std::vector<std::string>{serialised(application1), serialised(application2)}),
              job().getDiscoveredApplications());
    EXPECT_EQ((std::vector<std::string>{serialised(vol1), serialised(vol2)}), job().getAppVolumes());
    EXPECT_EQ((std::vector<std::string>{serialised(log1), serialised(log2), serialised(log3)}),
              job().getLogMountVolumes());
    // Position 0 means that the text begins with the declaration, so each kept element can be
    // parsed as a document by itself.
    EXPECT_EQ(0u, serialised(vol1).find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));

    const NameValueCollection& options = job().getProvisioningOptions();
    EXPECT_EQ("db9", options.getValue("dbname", ""));
    // An object's own value wins over the general one: dbname is db9 for the job and db1copy for
    // db1.
    EXPECT_EQ("db1copy", options.getCollection("db1").getValue("dbname", ""));
    // The object db1 sets no recover of its own, so it takes the value true from the general
    // options.
    EXPECT_EQ("true", options.getCollection("db1").getValue("recover", ""));
    // The options reach the super-scripts' environment.
    EXPECT_EQ("db9", job().scriptExecutor().getEnvironment()["dbname"]);
    // The presence of the element is enough: it is written empty and carries no value.
    EXPECT_TRUE(job().getMountReplaceRestore());
    EXPECT_FALSE(job().getReprovision());
    EXPECT_EQ(request, job().getRequestText());
    EXPECT_EQ("restore-init", job().getCurrentRequestName());
}

// The job's user stands in only when the scripts element names none. User and password are taken
// together, so a script user is not combined with the job's password.
TEST_F(RestoreInitRequestTest, ScriptsThatNameNoUserRunAsTheJobsUser)
{
    const std::string password = encryptString("secret");
    const struct {
        const char* name;
        std::string attributes;
        std::string scripts;
        const char* user;
        // For the job's user this is the encrypted text, exactly as in the request: the executor
        // keeps it undecrypted.
        std::string scriptPassword;
    } cases[] = {
        {"scripts without a user", "authusername=\"restorer\" authpassword=\"" + password + "\"",
         "<scripts><script phase=\"init\" path=\"a.bat\"/></scripts>", "restorer", password},
        {"scripts with their own user", "authusername=\"restorer\" authpassword=\"" + password + "\"",
         "<scripts authusername=\"scripter\" authpassword=\"p\"><script phase=\"init\" path=\"a.bat\"/></scripts>",
         "scripter", "p"},
        {"no job user", "", "<scripts><script phase=\"init\" path=\"a.bat\"/></scripts>", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, read(bareRestoreInit("opname=\"mount\" " + c.attributes, c.scripts)));
        ConnectorScriptExecutor& executor = job().scriptExecutor();
        EXPECT_TRUE(executor.enabled);
        EXPECT_EQ(c.user, executor.username);
        EXPECT_EQ(c.scriptPassword, executor.password);
    }
    // Without a scripts element the executor stays switched off, even though it exists and can be
    // asked.
    ASSERT_EQ(0, read(bareRestoreInit("opname=\"mount\"")));
    EXPECT_FALSE(job().scriptExecutor().enabled);
}

// The ASM user and password are taken out of asmoptions and put into the shared ASM instance, with
// the password already decrypted.
TEST_F(RestoreInitRequestTest, CredentialsAreDecryptedWhereTheyAreHandedOn)
{
    const std::string request =
        bareRestoreInit("opname=\"mount\" authusername=\"restorer\" authpassword=\"" + encryptString("job") +
                        "\" asmoptions=\"asmuser#grid|asmpassword#" + encryptString("asm secret") +
                        "\" hostappcredentials=\"appuser#sa|apppassword#" + encryptString("app secret") +
                        "|appothercredential#" + encryptString("other secret") + "\"");
    ASSERT_EQ(0, read(request));
    EXPECT_EQ("restorer", job().getAuthUser());
    EXPECT_EQ("grid", ASMInstance::instance()->getUser());
    // Plain text here, while the request held the encrypted form.
    EXPECT_EQ("asm secret", ASMInstance::instance()->getPassword());
    // The grid user is recorded as a backup request records it.
    EXPECT_EQ("grid", readText(platform::hostPath(std::string("/tal/touch/grid.keeper"))));
    // The instance is shared by the whole process, so the values are cleared and not left for the
    // tests that follow.
    ASMInstance::instance()->setUser("");
    ASMInstance::instance()->setPassword("");
}

// A saved request lets the image be mounted again after a reboot. The replay itself must not save
// once more, and a log backup, an in-place restore or a configuration that switches remounts off
// saves nothing either.
TEST_F(RestoreInitRequestTest, AMountKeepsItsRequestForARemountUnlessItIsOneOrTheConfigurationSaysNo)
{
    const struct {
        const char* name;
        std::string attributes;
        std::string children;
        const char* rebootRemountKey; // connector.conf RebootRemount; null: the default
        bool saved;
        // Not the same as saved: for a replay and for an in-place restore the flag stays true
        // although init writes no file.
        bool saveRequests;
    } cases[] = {
        {"mount", "opname=\"mount\"", "", nullptr, true, true},
        {"restore into restore locations", "opname=\"restore\"", "<restore-locations usesourcelocation=\"true\"/>",
         nullptr, true, true},
        {"replay after a reboot", "opname=\"mount\" rebootRemount=\"true\"", "", nullptr, false, true},
        {"log backup", "opname=\"mount\" policyoptions=\"quorlintype#log\"", "", nullptr, false, false},
        {"in-place restore", "opname=\"restore\"", "", nullptr, false, true},
        {"remounts switched off", "opname=\"mount\"", "", "false", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the request is read, because init already decides about the saving.
        if (c.rebootRemountKey)
            link_->host().setConfig(kConfigRebootRemount, c.rebootRemountKey);
        const std::string request = bareRestoreInit("backupname=\"Image_7\" " + c.attributes, c.children);
        ASSERT_EQ(0, read(request));
        EXPECT_EQ(c.saveRequests, job().getSaveRequests());
        // The name is the backup name, an underscore and the name of the request: Image_7 and
        // restore-init give Image_7_restore-init.
        const fs::path saved = tmpData() / "Image_7_restore-init";
        ASSERT_EQ(c.saved, fs::exists(saved));
        // Compares the whole folder, so a temporary file left over from the writing would fail the
        // case as well.
        EXPECT_EQ((c.saved ? std::set<std::string>{"Image_7_restore-init"} : std::set<std::string>{}), tmpDataNames());
        if (c.saved) {
            EXPECT_EQ(request, readText(saved));
            struct stat st {};
            ASSERT_EQ(0, ::stat(saved.c_str(), &st));
            // Only the owner may read or write the file, since a request can carry credentials.
            // The mask takes the file type bits out of the mode.
            EXPECT_EQ(0600u, st.st_mode & 0777);
        }
        // Cases that expect an empty folder come after cases that saved a file, so they rely on
        // the new link to start without saved files.
        fresh();
    }
}

// A link already stands under the name the request will be saved to. Writing through it would
// overwrite its target, so the link itself must be replaced by a regular file.
TEST_F(RestoreInitRequestTest, ASavedRequestTakesThePlaceOfALinkAndNeverWritesThroughIt)
{
    const fs::path outside = fs::path(link_->host().root()) / "outside.txt";
    std::ofstream(outside) << "not the agent's";
    fs::create_directories(tmpData());
    fs::create_symlink(outside, tmpData() / "Image_7_restore-init");

    const std::string request = bareRestoreInit("opname=\"mount\" backupname=\"Image_7\"");
    ASSERT_EQ(0, read(request));
    EXPECT_EQ("not the agent's", readText(outside));
    const fs::path saved = tmpData() / "Image_7_restore-init";
    // Looks at the entry itself and does not follow a link, which a plain check for existence
    // would do.
    EXPECT_FALSE(fs::is_symlink(saved));
    EXPECT_EQ(request, readText(saved));
}

// Matching by the prefix Image_7_ would not do: Image_7_1_restore-init and Image_7_other begin
// with it too. What goes is the image's name followed directly by the name of one of its saved
// requests or responses.
TEST_F(RestoreInitRequestTest, AnUnmountRemovesEverySavedFileOfItsImageAndNoOtherOnceTheImageIsUnmounted)
{
    // Image_7_1 is another image, still mounted: its saved files must stay for its remount.
    for (const char* name :
         {"Image_7_restore-init", "Image_7_restore-prepare", "Image_7_restore-mount_response", "Image_70_restore-init",
          "Image_7", "Other_restore-init", "Image_7_1_restore-init", "Image_7_1_restore-prepare",
          "Image_7_1_restore-mount", "Image_7_1_restore-mount_response", "Image_7_other"})
        putInTmpData(name);
    // A saved file that is a link goes itself; what it points at stays.
    const fs::path outside = fs::path(link_->host().root()) / "outside.txt";
    std::ofstream(outside) << "not the agent's";
    // The fourth file of the image, and the only one that is a link: the unmount has to remove the
    // entry and leave the target's text as it is.
    fs::create_symlink(outside, tmpData() / "Image_7_restore-mount");

    core_testing::LogCapture log;
    ASSERT_EQ(0, read(bareRestoreInit("opname=\"unmount\" backupname=\"Image_7\"")));
    // Until the unmount has unmounted the image, its saved requests stay: a remount still needs them.
    const std::set<std::string> before = tmpDataNames();
    // Eleven files and the link: reading the unmount request has removed none of them.
    EXPECT_EQ(12u, before.size());
    // This call stands for the moment when the unmount has succeeded, and the removal hangs on it
    // alone. A job that fails earlier therefore keeps the files.
    job().imageUnmounted();
    // Twelve entries less the four of Image_7 leave these eight.
    EXPECT_EQ((std::set<std::string>{"Image_70_restore-init", "Image_7", "Other_restore-init", "Image_7_1_restore-init",
                                     "Image_7_1_restore-prepare", "Image_7_1_restore-mount",
                                     "Image_7_1_restore-mount_response", "Image_7_other"}),
              tmpDataNames());
    EXPECT_EQ("not the agent's", readText(outside));
    const std::string text = log.text();
    for (const char* name : {"Image_7_restore-init", "Image_7_restore-prepare", "Image_7_restore-mount",
                             "Image_7_restore-mount_response"}) {
        // The log shows the agent's own form of the path, not the host's. The line break at the
        // end keeps the line for restore-mount from being found inside the one for
        // restore-mount_response.
        const std::string line = std::string("Unlinking file ") + kRestoreInitRequestTmpData + "\\" + name + "\n";
        const size_t first = text.find(line);
        EXPECT_NE(std::string::npos, first) << name;
        // Searches again from just behind the first hit, so a file reported as removed twice fails
        // here.
        EXPECT_EQ(std::string::npos, text.find(line, first + 1)) << name;
    }
    EXPECT_EQ(std::string::npos, text.find("Image_70_restore-init\n"));
    // The other image must not even be mentioned, which would show that its files had been
    // touched.
    EXPECT_EQ(std::string::npos, text.find("Image_7_1_"));
}

// An unusable backup name does not refuse the request, as an unusable job name does: init returns
// 0, and the job merely neither saves nor removes anything.
TEST_F(RestoreInitRequestTest, ABackupNameThatIsNotOnePlainFileNameKeepsAndRemovesNothing)
{
    // The names that a careless join would hit: an empty backup name gives _restore-init, and the
    // path through the parent folder back into tmpdata gives Image_7_restore-init.
    const char* const kept[] = {"_restore-init", "a_restore-init", "Image_7_restore-init"};
    const struct {
        const char* name;
        std::string attributes;
    } cases[] = {
        {"mount without a backup name", "opname=\"mount\""},
        {"unmount without a backup name", "opname=\"unmount\""},
        {"unmount with an empty backup name", "opname=\"unmount\" backupname=\"\""},
        {"mount leaving tmpdata", "opname=\"mount\" backupname=\"..\\config\\connector.conf\""},
        {"unmount leaving tmpdata", "opname=\"unmount\" backupname=\"..\\tmpdata\\Image_7\""},
        {"unmount with a separator", "opname=\"unmount\" backupname=\"sub/Image_7\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Put in place again for each case, because the previous one ended with a fresh link.
        for (const char* name : kept)
            putInTmpData(name);
        ASSERT_EQ(0, read(bareRestoreInit(c.attributes)));
        // Compares the exact set, so it catches a file that was removed as well as one that was
        // added.
        EXPECT_EQ(std::set<std::string>(std::begin(kept), std::end(kept)), tmpDataNames());
        EXPECT_FALSE(job().getSaveRequests());
        // The folder the mount's backup name points to, seen from tmpdata. That it does not exist
        // shows that no request was written there.
        EXPECT_FALSE(fs::exists(fs::path(link_->host().root()) / "drives/C/Program Files/Talvoro/config"));
        fresh();
    }
}

} // namespace

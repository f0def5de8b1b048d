/*
 * Sends package management requests to the agent's job and checks the replies, the log and the
 * files left on disk. The run method gives each request a new link and host root, copies over the
 * packages stored so far, and hands on to runOnThisSession, which initialises and starts the
 * controller, pumps the link until both job and session are done, and collects the replies. Tests
 * that need a rejected request or a prepared folder build the link themselves. The controller
 * works on the link's session, so it is always released before the link. The packages folder
 * setting is process-wide and is changed for the length of each test.
 */
#include "hostagents/zurozira/jobs/aux/package_mgmt_controller.h"

#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/jobs/aux/testing/upload_digest.h"
#include "hostagents/zurozira/jobs/backup/testing/backup_job_host.h"
#include "hostagents/zurozira/session/control_message.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/session/testing/challenge_test_host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>

using aux_testing::uploadDigestHex;
using backup_testing::ApplianceLink;

namespace {

namespace fs = std::filesystem;

constexpr const char* kPackageMgmtControllerDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
const std::string kPackageMgmtControllerOk =
    std::string(kPackageMgmtControllerDeclaration) + "<packagemgmt value=\"OK\"/>";

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, the
// same as an empty file, so callers that care compare with known content or check existence
// separately.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// An empty size leaves the attribute out altogether, which is how the case without a size is made.
// The other attributes are written even when empty. Values go in unescaped, so they must hold no
// quotes or markup.
std::string request(const std::string& opcode, const std::string& appType, const std::string& version,
                    const std::string& name, const std::string& hmac, const std::string& size = "")
{
    std::string text = "<packagemgmt opcode=\"" + opcode + "\" apptype=\"" + appType + "\" version=\"" + version +
                       "\" filename=\"" + name + "\" hmac=\"" + hmac + "\"";
    if (!size.empty())
        text += " size=\"" + size + "\"";
    return text + "/>";
}

// The expected reply to a job that started and then failed. Requests refused by init get an
// agentError element instead, which the test for those builds itself.
std::string failed(int code, const std::string& message)
{
    return std::string(kPackageMgmtControllerDeclaration) + "<packagemgmt errorcode=\"" + std::to_string(code) +
           "\" message=\"" + message + "\" value=\"failed\"/>";
}

class PackageMgmtControllerTest : public ::testing::Test {
protected:
    // installation_ is declared first and so is already built when the old value is saved. The
    // destructor body runs before installation_ is torn down, so the setting is put back while the
    // test installation still exists.
    PackageMgmtControllerTest() : savedPackagesDir_(InstallationPaths::instance()->packagesDir)
    {
        InstallationPaths::instance()->packagesDir =
            std::string(backup_testing::TestInstallation::kInstallDir) + "\\packages";
    }
    ~PackageMgmtControllerTest() override { InstallationPaths::instance()->packagesDir = savedPackagesDir_; }

    // Where the Windows installation folder lies on the test machine: drive C is the folder
    // drives/C under the host's root. The root belongs to the current link, so the result changes
    // whenever link_ is replaced and must not be kept across runs.
    fs::path install() const { return fs::path(link_->host().root()) / "drives/C/Program Files/Talvoro"; }
    fs::path packages() const { return install() / "packages"; }

    // Runs one job on a fresh session: the request, then the body when one is given. The reply the agent sent
    // ("(none)" when it sent none); the job has then ended and the link is closed. Each session's host has a
    // platform root of its own: the packages that earlier jobs stored are carried over to the new one, byte for
    // byte.
    std::string run(const std::string& text, const std::string* body = nullptr)
    {
        // Read before the old link is released, since the packages lie under that link's root.
        // Keys are relative to the packages folder, so they can be joined to the new root.
        std::map<fs::path, std::string> stored;
        if (fs::exists(packages()))
            for (const fs::directory_entry& entry : fs::recursive_directory_iterator(packages()))
                if (!entry.is_symlink() && entry.is_regular_file())
                    stored[fs::relative(entry.path(), packages())] = readFile(entry.path());
        controller_.reset();
        // Released before the new link is made; a plain assignment would build the new one while
        // the old one still existed.
        link_.reset();
        link_ = std::make_unique<ApplianceLink>();
        for (const auto& [relative, content] : stored) {
            fs::create_directories((packages() / relative).parent_path());
            std::ofstream(packages() / relative, std::ios::binary) << content;
        }
        return runOnThisSession(text, body);
    }

    // Works on the link_ as it stands, so a test can prepare files under its root first. The
    // request must be one that init accepts, since a code of 0 is expected.
    std::string runOnThisSession(const std::string& text, const std::string* body = nullptr)
    {
        controller_ = std::make_unique<PackageMgmtController>(link_->session());
        EXPECT_EQ(0, controller_->init(text));
        // Sent before the job starts and from this same thread, so the body must fit in the
        // socket's buffer or the send would have no reader.
        if (body)
            link_->send(*body);
        EXPECT_EQ(0, controller_->start());
        // Both conditions are needed: the job may be finished while the session has still to
        // close.
        EXPECT_TRUE(link_->pumpUntil([&] { return controller_->isFinished() && link_->session().isDone(); }));
        // The link is closed: what the agent sent before is all still there to read.
        std::string replies;
        session_testing::RawFrame frame;
        // Control frames are skipped. The other bodies are joined, so an unexpected second reply
        // would show up as a mismatch and not be lost.
        while (session_testing::readRawFrame(link_->socket().applianceFd(), frame, 2000))
            if (frame.code != ControlMessage::kCode)
                replies += frame.body;
        EXPECT_TRUE(session_testing::peerClosed(link_->socket().applianceFd()));
        return replies.empty() ? "(none)" : replies;
    }

    backup_testing::TestInstallation installation_;
    std::string savedPackagesDir_;
    std::unique_ptr<ApplianceLink> link_ = std::make_unique<ApplianceLink>();
    // Declared after link_, so it is destroyed first, while the session it was given still exists.
    std::unique_ptr<PackageMgmtController> controller_;
};

TEST_F(PackageMgmtControllerTest, RequestsThatCannotRunAreAnsweredWithAnAgentErrorAndTouchNothing)
{
    // A well-formed digest, so that the rows using it are refused for their opcode or name and not
    // for the digest.
    const std::string digest(40, 'a');
    struct Case {
        std::string request;
        int code;
        const char* text;
    } cases[] = {
        {"", 5001, "Invalid XML syntax"},
        {"<packagemgmt apptype=\"A\"/>", 5039, "Missing opcode"},
        {request("Upload", "A", "V", "F", digest), 5040, "Unknown opcode"},
        {request("VALIDATE", "A", "V", "F", digest), 5040, "Unknown opcode"},
        // Each name becomes one level below the packages folder.
        {request("upload", "..", "V", "F", digest), 5123, "Unknown error from PackageMgmtController::init"},
        {request("upload", "A", "..\\..\\config", "F", digest), 5123, "Unknown error from PackageMgmtController::init"},
        {request("upload", "A", "V", "..\\ZurOzira", digest), 5123, "Unknown error from PackageMgmtController::init"},
        {request("validate", "A", "V", "sub/F", digest), 5123, "Unknown error from PackageMgmtController::init"},
        {request("validate", "C:", "V", "F", digest), 5123, "Unknown error from PackageMgmtController::init"},
        {request("upload", "A", ".", "F", digest), 5123, "Unknown error from PackageMgmtController::init"},
        {request("upload", "", "V", "F", digest), 5123, "Unknown error from PackageMgmtController::init"},
        {request("validate", "A", "V", "", digest), 5123, "Unknown error from PackageMgmtController::init"},
        // The digest: exactly 40 hexadecimal digits.
        {request("upload", "A", "V", "F", ""), 5123, "Unknown error from PackageMgmtController::init"},
        {request("upload", "A", "V", "F", std::string(38, 'a')), 5123,
         "Unknown error from PackageMgmtController::init"},
        {request("validate", "A", "V", "F", std::string(42, 'a')), 5123,
         "Unknown error from PackageMgmtController::init"},
        {request("upload", "A", "V", "F", std::string(39, 'a') + "g"), 5123,
         "Unknown error from PackageMgmtController::init"},
    };
    // The run helper is not used here because it expects init to succeed. Each row gets a new
    // link, so the reply read is the one to its own request, and start is never called.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        controller_.reset();
        link_.reset();
        link_ = std::make_unique<ApplianceLink>();
        controller_ = std::make_unique<PackageMgmtController>(link_->session());
        // The returned code and the code in the reply must be the same.
        EXPECT_EQ(c.code, controller_->init(c.request));
        EXPECT_EQ(std::string(kPackageMgmtControllerDeclaration) + "<agentError errorcode=\"" + std::to_string(c.code) +
                      "\" errormessage=\"" + c.text + "\"/>",
                  link_->nextReply());
        EXPECT_FALSE(fs::exists(packages()));
        // The folder the version ..\..\config would lead to: from packages\A, two levels up is the
        // installation folder, and config lies beside packages.
        EXPECT_FALSE(fs::exists(install() / "config"));
        controller_.reset();
    }
}

TEST_F(PackageMgmtControllerTest, UploadStoresThePackageInItsFoldersAndValidateChecksIt)
{
    // Small enough for the socket to hold while the test thread sends it before the job reads.
    std::string body(6000, '\0');
    // The step of 13 is odd, so the low byte passes through all 256 values before repeating: 1,
    // 14, 27 and so on, with the value at index 20 wrapping from 261 to 5. Zero bytes and line
    // ends are thus among the content, and handling it as text would change it.
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(i * 13 + 1);
    const std::string digest = uploadDigestHex(body);

    // Created before the run so that the lines logged by the upload are captured.
    core_testing::LogCapture log;
    EXPECT_EQ(kPackageMgmtControllerOk,
              run(request("upload", "Oracle", "9.2", "plugin.zip", digest, std::to_string(body.size())), &body));
    // Each session has a root of its own: the path is asked anew.
    auto stored = [&] { return packages() / "Oracle/9.2/plugin.zip"; };
    // Compared inside EXPECT_TRUE so that a mismatch does not print thousands of binary bytes.
    EXPECT_TRUE(body == readFile(stored()));
    EXPECT_NE(log.text().find("The HMAC-SHA1 of the application package is valid (expected " + digest),
              std::string::npos);
    // Nothing of the receive is left beside the package, and the folders are the agent's alone.
    EXPECT_EQ(1, std::distance(fs::directory_iterator(stored().parent_path()), fs::directory_iterator()));
    struct stat folder {};
    ASSERT_EQ(0, ::stat(stored().parent_path().c_str(), &folder));
    // The mask keeps the set-id and sticky bits too, so they must be clear as well. This has to be
    // checked before the next run, which recreates the folders with the test's own default
    // permissions.
    EXPECT_EQ(0700u, folder.st_mode & 07777);

    // A sound package is not answered: the link closes when the job ends.
    EXPECT_EQ("(none)", run(request("validate", "Oracle", "9.2", "plugin.zip", "0x" + digest)));
    EXPECT_TRUE(body == readFile(stored()));

    // The version operations act on nothing and end without a reply.
    for (const char* opcode : {"version", "version-all"}) {
        SCOPED_TRACE(opcode);
        // These opcodes are accepted without names or digest; the checks on those apply to upload
        // and validate.
        EXPECT_EQ("(none)", run("<packagemgmt opcode=\"" + std::string(opcode) + "\"/>"));
    }
    EXPECT_TRUE(body == readFile(stored()));
}

TEST_F(PackageMgmtControllerTest, DamagedPackageIsDeletedAndThenMissing)
{
    const std::string body = "package bytes\n";
    const std::string size = std::to_string(body.size());
    EXPECT_EQ(kPackageMgmtControllerOk, run(request("upload", "A", "V", "F", uploadDigestHex(body), size), &body));
    // A valid digest of different content. The stored package then looks damaged without a byte of
    // it being touched.
    const std::string other = uploadDigestHex(body + "x");

    core_testing::LogCapture log;
    // The mismatch is both answered and acted on: the file is deleted, while the reply tells of
    // the wrong HMAC.
    EXPECT_EQ(failed(5126, "Connector: The HMAC of the uploaded binary is incorrect"),
              run(request("validate", "A", "V", "F", other)));
    EXPECT_FALSE(fs::exists(packages() / "A/V/F"));
    EXPECT_NE(log.text().find("The HMAC-SHA1 of the package is not valid (expected " + other + ", calculated " +
                              uploadDigestHex(body) + ")"),
              std::string::npos)
        << log.text();
    // The same request again now gets 5729 in place of 5126, because the first validation removed
    // the file and there was nothing to carry over. The log names the package by its Windows path,
    // not by its place under the host root.
    EXPECT_EQ(failed(5729, "Connector: Failed to find the package file on target for validation"),
              run(request("validate", "A", "V", "F", other)));
    EXPECT_NE(log.text().find("Package C:\\Program Files\\Talvoro\\packages\\A\\V\\F doesn't exist for validation"),
              std::string::npos);
}

TEST_F(PackageMgmtControllerTest, UploadThatFailsItsChecksIsAnsweredAndLeavesNothing)
{
    const std::string body = "package bytes\n";
    std::string changed = body;
    // Turns the c of package into g and keeps the length at 14 bytes, so the size check passes and
    // the digest check has to catch it.
    changed[2] ^= 4;
    const std::string digest = uploadDigestHex(body);
    const std::string size = std::to_string(body.size());
    struct Case {
        const char* name;
        std::string sent;
        std::string size;
        std::string reply;
    } cases[] = {
        {"one byte short", body.substr(1), size,
         failed(5128, "Connector: Failed to send the connector installer because the disk is full")},
        {"one byte more", body + "x", size,
         failed(5128, "Connector: Failed to send the connector installer because the disk is full")},
        {"no size given", body, "",
         failed(5128, "Connector: Failed to send the connector installer because the disk is full")},
        {"one byte changed", changed, size, failed(5126, "Connector: The HMAC of the uploaded binary is incorrect")},
    };
    // The announced size is 14 where one is given. Sending 13 or 15 bytes, or giving no size at
    // all, ends in 5128, even when the bytes themselves match the digest; 5126 is left for content
    // of the right length.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.reply, run(request("upload", "A", "V", "F", digest, c.size), &c.sent));
        // The folders are made before the content is checked and stay after a failure. As run
        // carries over no empty folders, they come from this row's upload. The ASSERT guards the
        // next line, since is_empty throws on a path that does not exist.
        ASSERT_TRUE(fs::exists(packages() / "A/V"));
        EXPECT_TRUE(fs::is_empty(packages() / "A/V"));
    }
}

TEST_F(PackageMgmtControllerTest, ValidateNeitherReadsNorDeletesWhatIsNoStoredFile)
{
    const std::string body = "outside\n";
    for (const char* name : {"link", "folder", "missing"}) {
        SCOPED_TRACE(name);
        // The session is set up by hand and not through run, which would move to a new root and
        // leave the link and the empty folder behind.
        controller_.reset();
        link_.reset();
        link_ = std::make_unique<ApplianceLink>();
        const fs::path outside = fs::path(link_->host().root()) / "outside.bin";
        // Also creates A/V, which the symbolic link below needs as its parent.
        fs::create_directories(packages() / "A/V/folder");
        std::ofstream(outside, std::ios::binary) << body;
        fs::create_symlink(outside, packages() / "A/V/link");
        // The digest does not match the outside file. If the link were followed, the answer would
        // be 5126 and the deletion that goes with it; 5729 shows that the link, like the folder,
        // counts as no stored package.
        EXPECT_EQ(failed(5729, "Connector: Failed to find the package file on target for validation"),
                  runOnThisSession(request("validate", "A", "V", name, uploadDigestHex("something else"))));
        EXPECT_EQ(body, readFile(outside));
        // is_symlink looks at the link itself, so this proves that the link was not removed, while
        // the line before proves its target unchanged.
        EXPECT_TRUE(fs::is_symlink(packages() / "A/V/link"));
        EXPECT_TRUE(fs::is_directory(packages() / "A/V/folder"));
    }
}

} // namespace

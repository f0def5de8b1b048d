/*
 * Takes UploadController through whole uploads: init() judges the request, the file's bytes follow
 * over the link, and start() receives them, checks size and digest and answers once. A verified
 * installer stays in the upload folder and would start an upgrade, which the derived controller
 * only records; a certificate is moved to the trusted folder instead. After a failure the tests
 * look at the disk and the configuration as well as the reply, since nothing of the upload may
 * remain. Each further upload in a test needs freshSession(), because a finished job has closed
 * its link.
 */
#include "hostagents/zurozira/jobs/aux/upload_controller.h"

#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/jobs/aux/testing/upload_digest.h"
#include "hostagents/zurozira/jobs/aux/upload_receiver.h"
#include "hostagents/zurozira/jobs/backup/testing/backup_job_host.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/session/testing/challenge_test_host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

using backup_testing::ApplianceLink;

namespace {

namespace fs = std::filesystem;

constexpr const char* kUploadControllerDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// Digest a sender would put into the request for these bytes; a test that wants a mismatch takes
// it from other bytes than it sends.
std::string hmacHex(const std::string& data) { return aux_testing::uploadDigestHex(data); }

// A file that cannot be opened gives empty text.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Values go in without escaping, which lets a test pass "&#10;" and have the parser turn it into a
// line break. The components attribute is left out altogether when empty.
std::string request(const std::string& name, const std::string& hmac, const std::string& size,
                    const std::string& components = "")
{
    std::string text = "<upload-start version=\"9.2.0.1\" filename=\"" + name + "\" hmac=\"" + hmac + "\" size=\"" +
                       size + "\"";
    if (!components.empty())
        text += " components=\"" + components + "\"";
    return text + "/>";
}

// An upload controller that records the upgrade it would start instead of starting one.
class TestUploadController : public UploadController {
public:
    using UploadController::UploadController;
    // Paths in the order the upgrades were asked for; it stays empty when none was.
    std::vector<std::string> upgrades;

protected:
    bool startUpgrade(const std::string& installerPath) override
    {
        upgrades.push_back(installerPath);
        // Reports success, so the controller goes on as if an upgrade had begun.
        return true;
    }
};

class UploadControllerTest : public ::testing::Test {
protected:
    UploadControllerTest()
        : savedUploadDir_(InstallationPaths::instance()->uploadDir)
    {
        // Points the shared paths at the same folder that uploads() names on the disk.
        InstallationPaths::instance()->uploadDir = std::string(backup_testing::TestInstallation::kInstallDir) + "\\upload";
    }
    ~UploadControllerTest() override { InstallationPaths::instance()->uploadDir = savedUploadDir_; }

    fs::path install() const { return fs::path(link_->host().root()) / "drives/C/Program Files/Talvoro"; }
    fs::path uploads() const { return install() / "upload"; }

    void freshSession()
    {
        // The controller goes first because it was built on the link's session. The old link is
        // then closed before the new one is made.
        controller_.reset();
        link_.reset();
        link_ = std::make_unique<ApplianceLink>();
    }

    // Sends the file after a request that init accepted, and gives the one reply; the job has then ended and the
    // link is closed.
    std::string upload(const std::string& text, const std::string& body)
    {
        controller_ = std::make_unique<TestUploadController>(link_->session());
        EXPECT_EQ(0, controller_->init(text));
        // The bytes are sent before the job starts, so they are already waiting when it begins to
        // receive.
        link_->send(body);
        EXPECT_EQ(0, controller_->start());
        std::string reply = link_->nextReply();
        // The controller can be finished before its session is, so both are waited for.
        EXPECT_TRUE(link_->pumpUntil([&] { return controller_->isFinished() && link_->session().isDone(); }));
        EXPECT_TRUE(session_testing::peerClosed(link_->socket().applianceFd()));
        return reply;
    }

    // Compared as text with the reply, so the attributes stand in the reply's order.
    static std::string failed(int code, const std::string& message)
    {
        return std::string(kUploadControllerDeclaration) + "<upload-finish errorcode=\"" + std::to_string(code) +
               "\" message=\"" + message + "\" value=\"failed\"/>";
    }

    // Declared before the link and the controller, so it is set up ahead of them and destroyed
    // after them.
    backup_testing::TestInstallation installation_;
    std::string savedUploadDir_;
    std::unique_ptr<ApplianceLink> link_ = std::make_unique<ApplianceLink>();
    std::unique_ptr<TestUploadController> controller_;
};

const std::string kUploadControllerOk = std::string(kUploadControllerDeclaration) + "<upload-finish value=\"OK\"/>";

TEST_F(UploadControllerTest, RequestsThatCannotRunAreAnsweredWithAnAgentErrorAndCreateNothing)
{
    const std::string digest(40, 'a');
    // The code tells which attribute was refused: 5120 version, 5121 file name, 5122 no digest,
    // 5123 a malformed digest, 5124 size. A file name may not be "." or "..", nor hold a slash, a
    // backslash, a drive colon or a line break. "0x0x" with 38 digits still has 40 characters once
    // one prefix is dropped, so it is the x that fails it. The last size is 2 to the power of 64,
    // one more than 64 bits hold.
    struct Case {
        std::string request;
        int code;
    } cases[] = {
        {"", 5001},
        {"<upload-start filename=\"a.exe\" hmac=\"" + digest + "\" size=\"1\"/>", 5120},
        {"<upload-start version=\"1&#10;Port=1\" filename=\"a.exe\" hmac=\"" + digest + "\" size=\"1\"/>", 5120},
        {"<upload-start version=\"1\" hmac=\"" + digest + "\" size=\"1\"/>", 5121},
        {request("..", digest, "1"), 5121},
        {request(".", digest, "1"), 5121},
        {request("a&#10;b.exe", digest, "1"), 5121},
        {request("..\\agent.exe", digest, "1"), 5121},
        {request("sub\\agent.exe", digest, "1"), 5121},
        {request("sub/agent.exe", digest, "1"), 5121},
        {request("C:agent.exe", digest, "1"), 5121},
        {"<upload-start version=\"1\" filename=\"a.exe\" size=\"1\"/>", 5122},
        {request("a.exe", std::string(42, 'a'), "1"), 5123},
        {request("a.exe", std::string(38, 'a'), "1"), 5123},
        {request("a.exe", std::string(39, 'a'), "1"), 5123},
        {request("a.exe", std::string(39, 'a') + "g", "1"), 5123},
        {request("a.exe", "0x0x" + std::string(38, 'a'), "1"), 5123},
        {"<upload-start version=\"1\" filename=\"a.exe\" hmac=\"" + digest + "\"/>", 5124},
        {request("a.exe", digest, "abc"), 5124},
        {request("a.exe", digest, "18446744073709551616"), 5124},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        freshSession();
        controller_ = std::make_unique<TestUploadController>(link_->session());
        EXPECT_EQ(c.code, controller_->init(c.request));
        // Only a syntax error has a text of its own; the refusals by attribute differ in their
        // code alone.
        const char* text = c.code == 5001 ? "Invalid XML syntax" : "Unknown error from UploadController::init";
        EXPECT_EQ(std::string(kUploadControllerDeclaration) + "<agentError errorcode=\"" + std::to_string(c.code) +
                      "\" errormessage=\"" + text + "\"/>",
                  link_->nextReply());
        // The upload folder is not created for a request that was refused.
        EXPECT_FALSE(fs::exists(uploads()));
    }
}

TEST_F(UploadControllerTest, DigestAndSizeTextsThatAreAccepted)
{
    // Forty digits in mixed case; the digest is compared below in lower case.
    const std::string digest = "00112233445566778899AABBCCDDEEFF0a1B2c3D";
    struct Case {
        std::string hmac;
        std::string size;
        // 4294967296 is one more than 32 bits hold, and the largest row fills all 64. In "12kB"
        // the leading digits count and the rest is ignored.
        uint64_t expectedSize;
    } cases[] = {
        {digest, "0", 0},
        {"0x" + digest, "17", 17},
        {"  0X" + digest + "\t ", "4294967296", 4294967296ull},
        {" " + digest, "18446744073709551615", 18446744073709551615ull},
        {digest, "12kB", 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hmac + " " + c.size);
        freshSession();
        controller_ = std::make_unique<TestUploadController>(link_->session());
        ASSERT_EQ(0, controller_->init(request("setup.exe", c.hmac, c.size)));
        EXPECT_EQ(c.expectedSize, controller_->expectedSize());
        // Surrounding blanks and one 0x or 0X are dropped, so all rows give the same 20 bytes.
        EXPECT_EQ("00112233445566778899aabbccddeeff0a1b2c3d", upload::digestHex(controller_->expectedDigest()));
        EXPECT_EQ("(none)", link_->sentSinceLastRead());
    }
}

TEST_F(UploadControllerTest, VerifiedInstallerIsKeptAndStartsTheUpgrade)
{
    ConnectorConfig* config = ConnectorConfig::instance();
    // Left from an earlier failure; a new upgrade must clear both the code and the text.
    config->setInt(kConfigUpgradeCode, 5129);
    config->setValue(kConfigUpgradeError, "earlier failure");
    // Multiplying by 7 passes through all 256 byte values before repeating, so zeros, line breaks
    // and high bytes are among them. Receiving that treated the data as text would alter it.
    std::string body(3000, '\0');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(i * 7);

    EXPECT_EQ(kUploadControllerOk, upload(request("setup.exe", hmacHex(body), std::to_string(body.size())), body));

    EXPECT_EQ(body, readFile(uploads() / "setup.exe"));
    // The upgrade gets the path in its Windows form, not the place on the test's disk.
    EXPECT_EQ(std::vector<std::string>{"C:\\Program Files\\Talvoro\\upload\\setup.exe"}, controller_->upgrades);
    EXPECT_EQ("9.2.0.1", config->getValue(kConfigUpgradeVersion));
    EXPECT_FALSE(config->isSet(kConfigUpgradeCode));
    EXPECT_FALSE(config->isSet(kConfigUpgradeError));
    // The folder and the file are the agent's alone; nothing of the receive is left beside the file.
    struct stat folder {};
    struct stat file {};
    ASSERT_EQ(0, ::stat(uploads().c_str(), &folder));
    ASSERT_EQ(0, ::stat((uploads() / "setup.exe").c_str(), &file));
    EXPECT_EQ(0700u, folder.st_mode & 07777);
    EXPECT_EQ(0600u, file.st_mode & 07777);
    // The installer is the only entry: no temporary file of the receive remains.
    EXPECT_EQ(1, std::distance(fs::directory_iterator(uploads()), fs::directory_iterator()));
}

TEST_F(UploadControllerTest, FileThatFailsItsChecksIsAnsweredAndLeavesNothing)
{
    const std::string body = "installer bytes\n";
    std::string changed = body;
    // Flips the lowest bit of the fourth byte, turning the t into a u. The length stays right, so
    // only the digest can tell.
    changed[3] ^= 1;
    const std::string size = std::to_string(body.size());
    struct Case {
        const char* name;
        std::string request;
        // Bytes really sent. A wrong length is answered with 5128 whether a byte is lacking or
        // left over; 5126 needs the right length and a wrong digest.
        std::string sent;
        std::string reply;
    } cases[] = {
        {"one byte short", request("setup.exe", hmacHex(body), size), body.substr(1),
         failed(5128, "Connector: Failed to send the connector installer because the disk is full")},
        {"one byte more", request("setup.exe", hmacHex(body), size), body + "x",
         failed(5128, "Connector: Failed to send the connector installer because the disk is full")},
        {"one byte changed", request("setup.exe", hmacHex(body), size), changed,
         failed(5126, "Connector: The HMAC of the uploaded binary is incorrect")},
        {"certificate changed", request("ca.pem", hmacHex(body), size, "certificate"), changed,
         failed(5126, "Connector: The HMAC of the uploaded binary is incorrect")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshSession();
        // Made anew for each row, so a digest line from an earlier row cannot satisfy this one.
        core_testing::LogCapture log;
        EXPECT_EQ(c.reply, upload(c.request, c.sent));
        EXPECT_TRUE(controller_->upgrades.empty());
        // The version is recorded only for an upload that passed its checks.
        EXPECT_FALSE(ConnectorConfig::instance()->isSet(kConfigUpgradeVersion));
        // The folder was created for the receive and stays; it is the file in it that must be
        // gone.
        ASSERT_TRUE(fs::exists(uploads()));
        EXPECT_TRUE(fs::is_empty(uploads()));
        // A certificate that fails its digest does not even bring the certs folder into being.
        EXPECT_FALSE(fs::exists(install() / "certs"));
        if (c.reply.find("5126") != std::string::npos) {
            // The log names both digests: the one from the request first, then the one worked out
            // from the received bytes.
            EXPECT_NE(log.text().find("The HMAC-SHA1 of the uploaded binary is not valid (expected " + hmacHex(body) +
                                      ", calculated " + hmacHex(changed) + ")"),
                      std::string::npos)
                << log.text();
        }
    }
}

TEST_F(UploadControllerTest, CertificateIsMovedIntoTheTrustedFolderAndOnlyTheExactWordSelectsIt)
{
    const std::string body = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    const std::string digest = hmacHex(body);
    const std::string size = std::to_string(body.size());

    EXPECT_EQ(kUploadControllerOk, upload(request("ca.pem", digest, size, "certificate"), body));
    EXPECT_EQ(body, readFile(install() / "certs/trusted/ca.pem"));
    // Moved, not copied, so no second certificate stays in the upload folder.
    EXPECT_FALSE(fs::exists(uploads() / "ca.pem"));
    EXPECT_TRUE(controller_->upgrades.empty());
    EXPECT_FALSE(ConnectorConfig::instance()->isSet(kConfigUpgradeVersion));

    // A second one of the same name replaces the first.
    const std::string next = body + "# renewed\n";
    freshSession();
    EXPECT_EQ(kUploadControllerOk,
              upload(request("ca.pem", hmacHex(next), std::to_string(next.size()), "certificate"), next));
    EXPECT_EQ(next, readFile(install() / "certs/trusted/ca.pem"));

    freshSession();
    // With a capital C the word does not select the certificate path; the same bytes are kept as
    // an installer and start an upgrade.
    EXPECT_EQ(kUploadControllerOk, upload(request("other.pem", digest, size, "Certificate"), body));
    EXPECT_EQ(std::vector<std::string>{"C:\\Program Files\\Talvoro\\upload\\other.pem"}, controller_->upgrades);
    EXPECT_FALSE(fs::exists(install() / "certs/trusted/other.pem"));
}

TEST_F(UploadControllerTest, CertificateThatCannotBeMovedIsAFailure)
{
    const std::string body = "certificate\n";
    // A folder of the certificate's name stands where the file would go.
    fs::create_directories(install() / "certs/trusted/ca.pem/inside");
    // The digest is right here; the move alone fails, and it is reported with the code for a file
    // that cannot be opened.
    EXPECT_EQ(failed(5127, "Connector: Failed to open the upgrade file for writing"),
              upload(request("ca.pem", hmacHex(body), std::to_string(body.size()), "certificate"), body));
    EXPECT_TRUE(fs::is_directory(install() / "certs/trusted/ca.pem/inside"));
    // The received file does not stay behind in the upload folder.
    EXPECT_TRUE(fs::is_empty(uploads()));
}

TEST_F(UploadControllerTest, UploadFolderThatIsALinkIsRefused)
{
    const std::string body = "installer\n";
    fs::create_directories(install());
    fs::create_directories(fs::path(link_->host().root()) / "elsewhere");
    // The link leads to a real, empty folder, so writing through it would succeed if it were
    // followed.
    fs::create_directory_symlink(fs::path(link_->host().root()) / "elsewhere", uploads());
    // init() accepts the request, and the refusal comes from the job as an upload-finish reply.
    EXPECT_EQ(failed(5127, "Connector: Failed to open the upgrade file for writing"),
              upload(request("setup.exe", hmacHex(body), std::to_string(body.size())), body));
    // Nothing was written through the link.
    EXPECT_TRUE(fs::is_empty(fs::path(link_->host().root()) / "elsewhere"));
}

} // namespace

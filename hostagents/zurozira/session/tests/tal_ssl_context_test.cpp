/*
 * Checks how an SSL context sets itself up from a certificate folder: it loads or generates its
 * own certificate and key, takes its cipher list from the configuration, and reads the authorities
 * it trusts for peers. The contexts get Windows-style paths, which the test host maps to real
 * directories where the tests plant and inspect files. Own files and settings are used during
 * construction, so they must be in place before a context is made. The trusted folder is read
 * later, by load_trust_path, and may change between calls. Log lines add up in the host until
 * clearLines, which matters wherever lines are counted.
 */
#include "hostagents/zurozira/session/tal_ssl_context.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/constants/config_key_table.h"
#include "hostagents/zurozira/session/testing/ssl_test_host.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// The spelling the contexts and their log lines use. File checks go through host_.host(), which
// gives the real path for it.
constexpr const char* kCerts = "C:\\certs";

class TalSslContextTest : public ::testing::Test {
protected:
    std::string self() const { return host_.host("C:\\certs\\self"); }
    std::string trusted() const { return host_.host("C:\\certs\\trusted"); }
    std::string certificatePath() const { return self() + "/connector_sha256.crt"; }
    std::string keyPath() const { return self() + "/connector_sha256.key"; }

    static std::string readFile(const std::string& path)
    {
        std::string text;
        platform::readWholeFile(path, text);
        return text;
    }
    // Creates the parent folders first, so a file can be planted before any context has made them.
    // The temporary stream closes at the end of its statement, so the content is complete on
    // return.
    static void writeFile(const std::string& path, const std::string& text)
    {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    SslTestHost host_;
};

// Turns the date text of the openssl tool into a UTC time. The format ends at the year, so the
// zone name and anything after it are ignored, and timegm keeps the local time zone out of the
// result. Text that does not parse gives 0, which the callers' range check on notBefore then
// rejects.
time_t parseOpensslDate(const std::string& text)
{
    // "Jan  2 03:04:05 2025 GMT"
    struct tm parts {};
    if (strptime(text.c_str(), "%b %d %H:%M:%S %Y", &parts) == nullptr)
        return 0;
    return timegm(&parts);
}

TEST_F(TalSslContextTest, FirstStartGeneratesTheAgentCertificateAndSecondStartLoadsIt)
{
    // The clock is read on both sides of the generation, so notBefore can be checked against a
    // window without knowing the exact second.
    time_t before = std::time(nullptr);
    std::string firstCertificate;
    {
        // The block ends the first context before the second start, which then has only the saved
        // files to go by.
        TAL_SSL_Context context(kCerts);
        EXPECT_TRUE(context.ready);
        EXPECT_TRUE(host_.logged("Generating temporary certificate"));
        EXPECT_TRUE(host_.logged("SSL Socket: Using temporary certificate."));
        EXPECT_TRUE(host_.logged("SSL context setup and ready; cipher list: "));
        EXPECT_EQ(context.certificateFile(), "C:\\certs\\self\\connector_sha256.crt");
        EXPECT_EQ(context.keyFile(), "C:\\certs\\self\\connector_sha256.key");
        EXPECT_EQ(context.trustedFolder(), "C:\\certs\\trusted");
        EXPECT_TRUE(fs::is_directory(trusted()));
        firstCertificate = readFile(certificatePath());
        ASSERT_FALSE(firstCertificate.empty());
    }
    time_t after = std::time(nullptr);

    // The private key is the agent's alone.
    struct stat info {};
    ASSERT_EQ(::stat(keyPath().c_str(), &info), 0);
    // The mask drops the file type bits; 0600 leaves read and write to the owner and nothing to
    // group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    int status = 0;
    // The openssl tool reads the saved file, so the certificate is judged by something other than
    // the code that wrote it.
    std::string text = SslTestHost::run("openssl x509 -noout -text -in '" + certificatePath() + "'", &status);
    ASSERT_EQ(status, 0) << text;
    EXPECT_NE(text.find("Version: 1 (0x0)"), std::string::npos) << text;
    EXPECT_NE(text.find("Serial Number: 1 (0x1)"), std::string::npos) << text;
    EXPECT_NE(text.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos) << text;
    EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos) << text;
    EXPECT_NE(text.find("Exponent: 65537"), std::string::npos) << text;
    EXPECT_NE(text.find("Subject: C = US, O = Talvoro Inc., CN = "), std::string::npos) << text;
    // Extensions exist only from X.509 version 3 on, so the version 1 certificate expected above
    // must not show any.
    EXPECT_EQ(text.find("X509v3 extensions"), std::string::npos) << text;
    std::string subject =
        SslTestHost::run("openssl x509 -noout -subject -nameopt RFC2253 -in '" + certificatePath() + "'");
    std::string issuer =
        SslTestHost::run("openssl x509 -noout -issuer -nameopt RFC2253 -in '" + certificatePath() + "'");
    // A self-signed certificate names itself as issuer. The two outputs start with different
    // labels, so each is cut after its first '=' and only the names are compared.
    EXPECT_EQ(subject.substr(subject.find('=') + 1), issuer.substr(issuer.find('=') + 1));

    std::string dates = SslTestHost::run("openssl x509 -noout -startdate -enddate -in '" + certificatePath() + "'");
    size_t start = dates.find("notBefore=");
    size_t end = dates.find("notAfter=");
    ASSERT_NE(start, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    // 10 is the length of "notBefore=" and, on the next line, 9 that of "notAfter=". The substring
    // runs to the end of the output, which does no harm because the parser stops after the year.
    time_t notBefore = parseOpensslDate(dates.substr(start + 10));
    time_t notAfter = parseOpensslDate(dates.substr(end + 9));
    EXPECT_GE(notBefore, before - 1);
    EXPECT_LE(notBefore, after + 1);
    // 3650 days of 86400 seconds are 315360000 seconds: ten times 365 days, with no leap days
    // added.
    EXPECT_EQ(notAfter - notBefore, 3650L * 24 * 3600);

    // Without this the first start's "Generating" line would still be in the log and fail the
    // check below.
    host_.clearLines();
    TAL_SSL_Context second(kCerts);
    EXPECT_TRUE(second.ready);
    EXPECT_FALSE(host_.logged("Generating temporary certificate"));
    EXPECT_EQ(readFile(certificatePath()), firstCertificate);
    BIO* bio = BIO_new_mem_buf(firstCertificate.data(), static_cast<int>(firstCertificate.size()));
    X509* saved = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(saved, nullptr);
    // An unchanged file alone would not show which certificate the context uses, so the one in
    // memory is compared with it. The context keeps ownership of its certificate; only the parsed
    // copy is freed here.
    EXPECT_EQ(X509_cmp(saved, SSL_CTX_get0_certificate(second.context())), 0);
    X509_free(saved);
}

TEST_F(TalSslContextTest, OlderCertificateFilesAreDeletedAtEveryStart)
{
    // The first round also generates a certificate and the second finds one installed, so the
    // deletion is shown on both paths.
    for (int start = 0; start < 2; ++start) {
        writeFile(self() + "/connector.crt", "old certificate");
        writeFile(self() + "/connector.key", "old key");
        TAL_SSL_Context context(kCerts);
        EXPECT_TRUE(context.ready);
        EXPECT_FALSE(fs::exists(self() + "/connector.crt")) << "start " << start;
        EXPECT_FALSE(fs::exists(self() + "/connector.key")) << "start " << start;
    }
}

TEST_F(TalSslContextTest, UnreadableInstalledFilesAreReplacedByNewOnes)
{
    struct Case {
        const char* name;
        bool breakCertificate;
        bool removeKey;
    } cases[] = {
        {"garbled certificate", true, false},
        {"missing key", false, true},
    };
    for (const Case& c : cases) {
        {
            // Only makes sure that a valid pair is installed before it is damaged; in the second
            // round that is the pair the first round put in place.
            TAL_SSL_Context first(kCerts);
        }
        std::string oldKey = readFile(keyPath());
        if (c.breakCertificate)
            writeFile(certificatePath(), "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
        if (c.removeKey)
            fs::remove(keyPath());
        host_.clearLines();
        TAL_SSL_Context context(kCerts);
        EXPECT_TRUE(context.ready) << c.name;
        EXPECT_TRUE(host_.logged("SSL Socket: could not get certificate.")) << c.name;
        EXPECT_TRUE(host_.logged("Generating temporary certificate")) << c.name;
        // Certificate and key are replaced together. In the garbled case the old key file was
        // still there, yet it must not be kept for the new certificate.
        EXPECT_NE(readFile(keyPath()), oldKey) << c.name;
        struct stat info {};
        ASSERT_EQ(::stat(keyPath().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << c.name;
    }
}

TEST_F(TalSslContextTest, AKeyThatDoesNotMatchTheCertificateLeavesTheContextNotReady)
{
    {
        TAL_SSL_Context first(kCerts);
    }
    std::string certificate = readFile(certificatePath());
    // With the folder gone the next context has to generate a fresh pair. Putting the first
    // certificate back beside that newer key gives two files that each load but do not belong
    // together.
    fs::remove_all(self());
    {
        TAL_SSL_Context other(kCerts);
    }
    writeFile(certificatePath(), certificate);

    host_.clearLines();
    TAL_SSL_Context context(kCerts);
    // Unlike unreadable files, a mismatched pair is not replaced. The OpenSSL context object
    // exists all the same, so callers have to test ready and not the pointer.
    EXPECT_FALSE(context.ready);
    EXPECT_NE(context.context(), nullptr);
    EXPECT_TRUE(host_.logged("SSL Socket: Could not use key. SSL context not setup."));
    EXPECT_TRUE(host_.logged("SSL Socket: Error: use key "));
}

TEST_F(TalSslContextTest, CertificateFileSettingIsBothCertificateAndTrustedFolder)
{
    // The setting overrides the folder given to the constructor, and its files lie directly in the
    // named folder, without "self" or "trusted" below it.
    host_.setConfig(kConfigCertificateFile, "C:\\mine");
    TAL_SSL_Context context(kCerts);
    EXPECT_TRUE(context.ready);
    EXPECT_EQ(context.certificateFolder(), "C:\\mine");
    EXPECT_EQ(context.trustedFolder(), "C:\\mine");
    EXPECT_TRUE(fs::exists(host_.host("C:\\mine\\connector_sha256.crt")));
    EXPECT_FALSE(fs::exists(certificatePath()));

    // The agent's own certificate now counts as a trusted file (the key does not load as one).
    bool verify = false;
    // The return value tells whether the set-up worked, 0 for success; whether peers are to be
    // verified comes back separately through the argument.
    EXPECT_EQ(context.load_trust_path(verify), 0);
    EXPECT_TRUE(verify);
    EXPECT_TRUE(host_.logged("Found trust store file: C:\\mine\\connector_sha256.crt"));
}

TEST_F(TalSslContextTest, CipherListComesFromTheSettingOrTheKeyTableDefault)
{
    // Read from the key table instead of written out here, so the test follows a change of the
    // default.
    std::string tableDefault = findConfigKey(kConfigSSLCipherList)->defaultValue;
    struct Case {
        bool set;
        std::string value;
        std::string expected;
    } cases[] = {
        {false, "", tableDefault},
        {true, "", tableDefault},
        {true, "AES128-GCM-SHA256", "AES128-GCM-SHA256"},
    };
    // The order of the cases matters: nothing removes a setting again, so the case without one has
    // to come first. An empty value then has to act like no setting.
    for (const Case& c : cases) {
        if (c.set)
            host_.setConfig(kConfigSSLCipherList, c.value);
        TAL_SSL_Context context(kCerts);
        EXPECT_EQ(context.cipherList(), c.expected) << "'" << c.value << "'";
        EXPECT_TRUE(host_.logged("cipher list: " + c.expected));
        // The list belongs to the context and is not freed here.
        STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(context.context());
        ASSERT_NE(ciphers, nullptr);
        // Every TLS 1.2 cipher in use is one the list names.
        for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
            const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
            // TLS 1.3 suites ("TLS_...") are never negotiated: the context speaks TLS 1.2 only.
            if (std::string(SSL_CIPHER_get_name(cipher)).rfind("TLS_", 0) == 0)
                continue;
            // The name is searched as plain text inside the setting, so this works only while the
            // list spells out OpenSSL cipher names and not groups such as HIGH.
            EXPECT_NE(c.expected.find(SSL_CIPHER_get_name(cipher)), std::string::npos) << SSL_CIPHER_get_name(cipher);
        }
    }
}

TEST_F(TalSslContextTest, CertificateThatCannotBeSavedIsStillUsedForThisRun)
{
    // A plain file where the "self" folder should be.
    fs::create_directories(host_.host("C:\\certs"));
    writeFile(self(), "in the way");
    TAL_SSL_Context context(kCerts);
    // Saving and using are separate: when the folder cannot be made, the pair in memory still
    // makes the context ready and the failure is only logged.
    EXPECT_TRUE(context.ready);
    EXPECT_TRUE(host_.logged("Could not create directory tree at C:\\certs\\self"));
    EXPECT_TRUE(host_.logged("SSL Socket: Could not create self store at C:\\certs\\self."));
}

TEST_F(TalSslContextTest, TrustedFolderDecidesVerification)
{
    // The authority is kept outside the certificate folder, because every round below deletes that
    // folder as a whole.
    std::string work = host_.root() + "/work";
    SslTestHost::makeAuthority(work, "ca");
    std::string authority = readFile(work + "/ca.crt");

    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas cannot capture anything and receive the folder
        // and the authority's text as arguments.
        void (*prepare)(const std::string& trusted, const std::string& authority);
        bool verify;
        const char* logLine;
    } cases[] = {
        {"missing folder", [](const std::string& t, const std::string&) { fs::remove_all(t); }, false, nullptr},
        {"only sub-folders", [](const std::string& t, const std::string&) { fs::create_directories(t + "/nested"); },
         false, nullptr},
        {"garbage file", [](const std::string& t, const std::string&) { writeFile(t + "/junk.pem", "nothing"); }, false,
         "SSL Socket: Could not setup trust path C:\\certs\\trusted\\junk.pem."},
        {"authority", [](const std::string& t, const std::string& a) { writeFile(t + "/ca.pem", a); }, true,
         "Found trust store file: C:\\certs\\trusted\\ca.pem"},
    };
    for (const Case& c : cases) {
        fs::remove_all(host_.host(kCerts));
        TAL_SSL_Context context(kCerts);
        // Runs after the constructor, which creates the trusted folder; preparing it earlier would
        // not produce the missing-folder case.
        c.prepare(trusted(), authority);
        host_.clearLines();
        // Starts as the opposite of the expected answer, so a call that leaves the argument
        // untouched fails the check.
        bool verify = !c.verify;
        EXPECT_EQ(context.load_trust_path(verify), 0) << c.name;
        EXPECT_EQ(verify, c.verify) << c.name;
        if (c.logLine) {
            EXPECT_TRUE(host_.logged(c.logLine)) << c.name;
        }
        // Peers that are not verified are reported once, not at every session.
        bool again = !c.verify;
        EXPECT_EQ(context.load_trust_path(again), 0) << c.name;
        EXPECT_EQ(again, c.verify) << c.name;
        // The log was cleared before the first of the two calls, so the count covers both: 1 and
        // not 2 when nothing can be verified, 0 when an authority was loaded.
        EXPECT_EQ(host_.countLines("peers are not verified by certificate"), c.verify ? 0u : 1u) << c.name;
    }
}

TEST_F(TalSslContextTest, TrustedFolderIsLoadedOncePerChange)
{
    std::string work = host_.root() + "/work";
    SslTestHost::makeAuthority(work, "first");
    SslTestHost::makeAuthority(work, "second");
    TAL_SSL_Context context(kCerts);
    fs::copy_file(work + "/first.crt", trusted() + "/first.pem");

    bool verify = false;
    for (int session = 0; session < 3; ++session)
        EXPECT_EQ(context.load_trust_path(verify), 0);
    EXPECT_TRUE(verify);
    EXPECT_EQ(host_.countLines("Found trust store file: "), 1u);

    fs::copy_file(work + "/second.crt", trusted() + "/second.pem");
    for (int session = 0; session < 3; ++session)
        EXPECT_EQ(context.load_trust_path(verify), 0);
    // The log is not cleared in between, so this is a running total: 1 line from the first load,
    // then 2 because the changed folder is read again in full. The other sessions add none.
    EXPECT_EQ(host_.countLines("Found trust store file: "), 3u);

    // Emptying the folder stops verification and says so once.
    fs::remove(trusted() + "/first.pem");
    fs::remove(trusted() + "/second.pem");
    for (int session = 0; session < 3; ++session)
        EXPECT_EQ(context.load_trust_path(verify), 0);
    EXPECT_FALSE(verify);
    EXPECT_EQ(host_.countLines("peers are not verified by certificate"), 1u);
}

// With no descriptor left, listing the folder or reading a file in it fails: that is no empty folder, and taking it
// for one would let every peer through unverified.
TEST_F(TalSslContextTest, ATrustedFolderThatCannotBeReadFailsTheSetUpInsteadOfTrustingEveryPeer)
{
    std::string work = host_.root() + "/work";
    SslTestHost::makeAuthority(work, "ca");
    // In the first round the folder has never been loaded when the fault strikes; in the second it
    // was loaded before, and the earlier result must not stand in for the failed read.
    for (const char* call : {"ListFolder", "ReadWholeFile"}) {
        SCOPED_TRACE(call);
        fs::remove_all(host_.host(kCerts));
        TAL_SSL_Context context(kCerts);
        fs::copy_file(work + "/ca.crt", trusted() + "/ca.pem");
        bool verify = false;
        if (std::string(call) == "ReadWholeFile") {
            // Loaded once; then the folder changes while no file can be read.
            ASSERT_EQ(context.load_trust_path(verify), 0);
            ASSERT_TRUE(verify);
            // The same certificate under another name is enough, since a new file in the folder
            // already counts as a change.
            fs::copy_file(work + "/ca.crt", trusted() + "/again.pem");
        }
        host_.clearLines();
        // Set only after the context is built and the files are copied, so the fault meets nothing
        // but the reading of the trusted folder.
        platform::setFault(call, platform::ERROR_TOO_MANY_OPEN_FILES);
        // The second session must fail as well: a failed read may not be remembered as if the
        // folder had been loaded.
        for (int session = 0; session < 2; ++session)
            EXPECT_EQ(context.load_trust_path(verify), 1);
        platform::clearFaults();
        EXPECT_TRUE(host_.logged("SSL Socket: the trusted certificates in C:\\certs\\trusted"));
        EXPECT_EQ(host_.countLines("peers are not verified by certificate"), 0u);
        // Readable again: read again, and verifying.
        verify = false;
        EXPECT_EQ(context.load_trust_path(verify), 0);
        EXPECT_TRUE(verify);
    }
}

TEST_F(TalSslContextTest, IntegerValuesReplaceEarlierOnes)
{
    TAL_SSL_Context context(kCerts);
    int value = 0;
    // False tells a key without a value apart from one whose value is 0.
    EXPECT_FALSE(context.intValue(4, value));
    context.setIntValue(4, 10);
    context.setIntValue(4, 11);
    ASSERT_TRUE(context.intValue(4, value));
    EXPECT_EQ(value, 11);
}

} // namespace

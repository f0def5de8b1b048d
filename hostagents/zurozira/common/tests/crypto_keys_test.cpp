/*
 * Checks that the cipher key, IV and HMAC key keep their built-in values unless a keys.conf in the
 * configured folder overrides them, and that a refused file changes nothing and puts no key into
 * the log. The key settings are shared by the whole process, so the fixture resets the folder
 * before and after each test and records the built-in values as hexadecimal text for comparison. A
 * test has to write the file first and then call setKeyFileDirectory or reloadKeyFile for it to
 * take effect.
 */
#include "hostagents/zurozira/common/crypto_keys.h"
#include "hostagents/zurozira/common/tests/crypto_test_support.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "rux/common/utils/hex_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>

namespace {

using core_testing::LogCapture;
using crypto_test::TempDir;

// Two digits make a byte, so these are 32, 16 and 64 bytes. One repeated letter per setting lets a
// test find even a fragment in the log by searching for "aaaa" or "cccc".
const std::string kKey = std::string(64, 'a');
const std::string kIv = std::string(32, 'b');
const std::string kHmac = std::string(128, 'c');

std::string hexOf(const SecretBytes& key) { return bytesToHex(key.data(), key.size()); }

class CryptoKeys : public ::testing::Test {
protected:
    void SetUp() override
    {
        setKeyFileDirectory("");
        builtInKey_ = hexOf(protectedValueCipherKey());
        builtInIv_ = hexOf(protectedValueIv());
        builtInHmac_ = hexOf(hmacKey());
    }
    void TearDown() override { setKeyFileDirectory(""); }

    std::string writeKeys(const std::string& content, mode_t mode)
    {
        std::string path = dir_.writeConfig("keys.conf", content);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }
    void expectBuiltIn()
    {
        EXPECT_EQ(hexOf(protectedValueCipherKey()), builtInKey_);
        EXPECT_EQ(hexOf(protectedValueIv()), builtInIv_);
        EXPECT_EQ(hexOf(hmacKey()), builtInHmac_);
    }

    TempDir dir_;
    std::string builtInKey_, builtInIv_, builtInHmac_;
};

TEST_F(CryptoKeys, BuiltInValuesHaveTheirSizes)
{
    EXPECT_EQ(protectedValueCipherKey().size(), kCipherKeySize);
    EXPECT_EQ(protectedValueIv().size(), kCipherIvSize);
    EXPECT_EQ(hmacKey().size(), kHmacKeySize);
    EXPECT_EQ(hexOf(challengeHmacKey()), builtInHmac_);
    EXPECT_NE(builtInKey_, std::string(64, '0'));
}

TEST_F(CryptoKeys, MissingFileOrFolderKeepsBuiltInValues)
{
    // No file has been written yet, and that counts as success: only a file that is there but
    // unacceptable makes the call return false.
    EXPECT_TRUE(setKeyFileDirectory(TempDir::configDir()));
    expectBuiltIn();
    EXPECT_TRUE(setKeyFileDirectory(TempDir::configDir() + "\\no-such-folder"));
    expectBuiltIn();
}

TEST_F(CryptoKeys, PrivateFileOverridesEachSetting)
{
    // Also covers the syntax: names in any case, blanks around names and values, comments, empty
    // lines and a last line without a line feed.
    writeKeys("# keys\n\nCIPHERKEY=" + kKey + "\n  CipherIV =  " + kIv + "  \nHmacKey=" + kHmac, 0600);
    ASSERT_TRUE(setKeyFileDirectory(TempDir::configDir()));
    EXPECT_EQ(hexOf(protectedValueCipherKey()), kKey);
    EXPECT_EQ(hexOf(protectedValueIv()), kIv);
    EXPECT_EQ(hexOf(hmacKey()), kHmac);
    EXPECT_EQ(hexOf(challengeHmacKey()), kHmac);

    // Only the settings present change.
    writeKeys("HmacKey=" + std::string(128, 'd') + "\n", 0600);
    ASSERT_TRUE(reloadKeyFile());
    // A setting missing from the new file goes back to its built-in value; the one from the
    // previous file isn't kept.
    EXPECT_EQ(hexOf(protectedValueCipherKey()), builtInKey_);
    EXPECT_EQ(hexOf(hmacKey()), std::string(128, 'd'));
}

TEST_F(CryptoKeys, FileReadableByOthersIsRefusedWithoutLoggingTheKey)
{
    // Each mode lets the group, others or both read the file.
    for (mode_t mode : {0644, 0640, 0604, 0660, 0606}) {
        writeKeys("CipherKey=" + kKey + "\nHmacKey=" + kHmac + "\n", mode);
        LogCapture log;
        EXPECT_FALSE(setKeyFileDirectory(TempDir::configDir())) << std::oct << mode;
        expectBuiltIn();
        std::string text = log.text();
        EXPECT_NE(text.find("keys.conf"), std::string::npos) << text;
        EXPECT_EQ(text.find(kKey), std::string::npos) << text;
        EXPECT_EQ(text.find("aaaa"), std::string::npos) << text;
        EXPECT_EQ(text.find("cccc"), std::string::npos) << text;
    }
}

TEST_F(CryptoKeys, BadLinesRefuseTheWholeFileWithoutLoggingValues)
{
    // The first line is valid in each case, so finding built-in values afterwards proves that
    // nothing is applied before the whole file has been accepted. The shortened IV has 30 digits,
    // 15 bytes instead of 16.
    const std::string bad[] = {
        "CipherKey=" + kKey + "\nCipherIV=" + kIv.substr(2) + "\n",        // too short
        "CipherKey=" + kKey + "\nHmacKey=" + std::string(128, 'g') + "\n", // not hexadecimal
        "CipherKey=" + kKey + "\nCipherKeyz=" + kKey + "\n",               // unknown setting
    };
    for (const std::string& content : bad) {
        writeKeys(content, 0600);
        LogCapture log;
        EXPECT_FALSE(setKeyFileDirectory(TempDir::configDir())) << content;
        expectBuiltIn();
        std::string text = log.text();
        EXPECT_NE(text.find("line 2"), std::string::npos) << text;
        EXPECT_EQ(text.find("aaaa"), std::string::npos) << text;
        EXPECT_EQ(text.find("gggg"), std::string::npos) << text;
    }
}

TEST_F(CryptoKeys, SecretBytesMoveLeavesNothingBehind)
{
    // Both move construction and move assignment must empty the source, so that the key stays in
    // one object only.
    SecretBytes a = hmacKey();
    SecretBytes b(std::move(a));
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(b.size(), kHmacKeySize);
    SecretBytes c;
    c = std::move(b);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(hexOf(c), builtInHmac_);
}

} // namespace

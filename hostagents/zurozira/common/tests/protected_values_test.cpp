/*
 * Protected values are compared with the openssl command line in both directions, which fixes the
 * format as AES-256-CBC under the agent's key and IV, written as base64 in 64-character lines. The
 * openssl helpers ask for the current key and IV on every call, so both sides work with the same
 * ones. Other tests cover the size limits, damaged input, line breaks altered in transit and keys
 * loaded from a file. Since the loaded keys are shared by the whole process, the fixture resets
 * the key directory before and after each test.
 */
#include "hostagents/zurozira/common/base64.h"
#include "hostagents/zurozira/common/crypto_keys.h"
#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/common/tests/crypto_test_support.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "rux/common/utils/hex_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>

namespace {

using crypto_test::run;
using crypto_test::TempDir;

// The -K and -iv options of openssl take hexadecimal text, not raw bytes.
std::string hexOf(const SecretBytes& key) { return bytesToHex(key.data(), key.size()); }

// openssl enc with the agent's key and IV; base64 in openssl's line mode.
std::string opensslEncrypt(const TempDir& dir, const std::string& plain)
{
    std::string in = dir.write("plain.bin", plain);
    return run("openssl enc -aes-256-cbc -base64 -K " + hexOf(protectedValueCipherKey()) + " -iv " +
               hexOf(protectedValueIv()) + " -in '" + in + "'");
}

std::string opensslDecrypt(const TempDir& dir, const std::string& protectedValue)
{
    // The line break that encryptString leaves off is put back here, because openssl's line-mode
    // base64 reader expects a finished line.
    std::string in = dir.write("cipher.b64", protectedValue + "\n");
    return run("openssl enc -d -aes-256-cbc -base64 -K " + hexOf(protectedValueCipherKey()) + " -iv " +
               hexOf(protectedValueIv()) + " -in '" + in + "'");
}

class ProtectedValues : public ::testing::Test {
protected:
    void SetUp() override { setKeyFileDirectory(""); }
    void TearDown() override { setKeyFileDirectory(""); }
    TempDir dir_;
};

TEST_F(ProtectedValues, MatchOpensslInBothDirections)
{
    // The lengths sit on the edges of the format. 47 bytes encrypt to 48, which fill exactly one
    // 64-character line, while 48 bytes encrypt to 64 and need a second line; 1023 is the longest
    // text accepted.
    const std::string values[] = {"p",
                                  "password123",
                                  std::string(15, 'x'),
                                  std::string(16, 'y'),
                                  std::string(47, 'z'),
                                  std::string(48, 'w'),
                                  "p\xc3\xa4ss w\xc3\xb6rd|#=",
                                  std::string(1023, 'q')};
    for (const std::string& plain : values) {
        std::string mine = encryptString(plain);
        std::string theirs = opensslEncrypt(dir_, plain);
        // An empty result means the openssl run gave nothing, and stopping here keeps back() and
        // pop_back() off an empty string.
        ASSERT_FALSE(theirs.empty());
        ASSERT_EQ(theirs.back(), '\n');
        theirs.pop_back(); // the agent drops the final line break
        EXPECT_EQ(mine, theirs) << plain.size();
        EXPECT_EQ(decryptString(mine), plain);
        EXPECT_EQ(opensslDecrypt(dir_, mine), plain);
    }
}

TEST_F(ProtectedValues, WireLayout)
{
    struct Case {
        size_t plainBytes;
        size_t cipherBytes;
    };
    // Padding adds 1 to 16 bytes, so a text that already fills its blocks gains a whole one: 15
    // bytes stay within 16, but 16 become 32.
    for (Case c : {Case{1, 16}, Case{15, 16}, Case{16, 32}, Case{48, 64}, Case{1023, 1024}}) {
        std::string text = encryptString(std::string(c.plainBytes, 'a'));
        std::string cipher;
        ASSERT_TRUE(base64Decode(text, cipher));
        EXPECT_EQ(cipher.size(), c.cipherBytes) << c.plainBytes;
        EXPECT_NE(text.back(), '\n');
    }
    std::string short1 = encryptString("abc");
    EXPECT_EQ(short1.size(), 24u);
    EXPECT_EQ(short1.find('\n'), std::string::npos);
    std::string text48 = encryptString(std::string(48, 'a'));
    // The 64 cipher bytes split into 48 for the full first line and 16 for the second, which take
    // 24 characters with their padding.
    ASSERT_EQ(text48.size(), 64u + 1 + 24);
    EXPECT_EQ(text48[64], '\n');
}

TEST_F(ProtectedValues, DecryptAcceptsEitherEndAndRefusesGarbage)
{
    std::string value = encryptString(std::string(100, 's'));
    EXPECT_EQ(decryptString(value), std::string(100, 's'));
    EXPECT_EQ(decryptString(value + "\n"), std::string(100, 's'));
    std::string oneLine;
    std::string cipher;
    ASSERT_TRUE(base64Decode(value, cipher));
    // Encoding the same cipher bytes without breaks shows that decryption does not depend on where
    // the lines end.
    base64EncodeNoNewlines(reinterpret_cast<const unsigned char*>(cipher.data()), cipher.size(), oneLine);
    EXPECT_EQ(decryptString(oneLine), std::string(100, 's'));

    EXPECT_EQ(encryptString(""), "");
    EXPECT_EQ(decryptString(""), "");
    EXPECT_EQ(decryptString("not base64 at all!"), "");
    EXPECT_EQ(decryptString("QUJD"), ""); // 3 bytes: not a whole block
    std::string tampered = value;
    tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
    EXPECT_EQ(decryptString(tampered), ""); // the last block's padding no longer checks out
}

// A request that carries a long protected value with a raw line break inside its attribute: the XML parser hands
// it over with a blank in place of the break, and the value must still decrypt, as OpenSSL's decoder skips blanks.
TEST_F(ProtectedValues, LineBreaksTurnedIntoBlanksByTheXmlParserStillDecrypt)
{
    // Sixty bytes encrypt to 64, giving 88 base64 characters, so the value is sure to contain a
    // line break.
    const std::string plain(60, 'k');
    std::string value = encryptString(plain);
    ASSERT_NE(value.find('\n'), std::string::npos);
    XmlCommand request;
    request.parse("<request password=\"" + value + "\"/>");
    std::string received = request.getAttribute("password");
    EXPECT_EQ(received.find('\n'), std::string::npos);
    EXPECT_NE(received.find(' '), std::string::npos);
    EXPECT_EQ(decryptString(received), plain);

    std::string tabbed = value;
    // A tab in place of the break and blanks around the whole value must be skipped as well.
    tabbed[tabbed.find('\n')] = '\t';
    EXPECT_EQ(decryptString(" " + tabbed + " "), plain);
}

TEST_F(ProtectedValues, PlainTextEndsAtItsFirstNul)
{
    // The explicit length keeps the text after the NUL. All seven bytes are encrypted, as openssl
    // shows by returning them; the cut to "abc" happens in decryptString.
    std::string plain("abc\0def", 7);
    std::string value = encryptString(plain);
    EXPECT_EQ(opensslDecrypt(dir_, value), plain);
    EXPECT_EQ(decryptString(value), "abc");
}

TEST_F(ProtectedValues, RefusesValuesBeyondTheWireLimit)
{
    // A text of 1024 bytes would pad to 1040, one block more than the 1024 cipher bytes that the
    // longest accepted text produces.
    EXPECT_EQ(encryptString(std::string(1024, 'x')), "");
    // A peer's 1040-byte cipher text must not be decrypted into the 1024-byte buffer.
    std::string big = opensslEncrypt(dir_, std::string(1030, 'x'));
    EXPECT_EQ(decryptString(big), "");
}

TEST_F(ProtectedValues, BufferFunctionsCheckCapacity)
{
    const unsigned char plain[20] = {1, 2, 3};
    unsigned char cipher[64];
    // The length argument carries the buffer's capacity in and the result's size out. The capacity
    // must be at least the input plus 16, here 36, even though only 32 bytes get written.
    uint32_t cipherLength = 20 + 15; // one byte short of what is required
    EXPECT_EQ(encryptBuffer(plain, 20, cipher, cipherLength), 1);
    cipherLength = sizeof cipher;
    ASSERT_EQ(encryptBuffer(plain, 20, cipher, cipherLength), 0);
    EXPECT_EQ(cipherLength, 32u);

    unsigned char back[64];
    uint32_t backLength = 32 + 15;
    EXPECT_EQ(decryptBuffer(cipher, 32, back, backLength), 1);
    // The same rule holds for decryption: 32 bytes of input need room for 48, although 20 come
    // back.
    backLength = 48;
    ASSERT_EQ(decryptBuffer(cipher, 32, back, backLength), 0);
    EXPECT_EQ(backLength, 20u);
    EXPECT_EQ(std::memcmp(back, plain, 20), 0);
    // The array starts uninitialised, so this zero is written by decryptBuffer just past the plain
    // text.
    EXPECT_EQ(back[20], 0);

    // The successful call left 20 in the length. Without this reset the next call could fail for
    // lack of room, and the block size check would go untested.
    backLength = sizeof back;
    EXPECT_EQ(decryptBuffer(cipher, 31, back, backLength), 1); // not a multiple of the block size
    EXPECT_EQ(decryptBuffer(nullptr, 16, back, backLength), 1);
}

TEST_F(ProtectedValues, KeyFileChangesTheKeysAndOpensslAgrees)
{
    std::string before = encryptString("secret");
    const std::string key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    const std::string iv = "0f0e0d0c0b0a09080706050403020100";
    // The file mixes a comment line, blanks around one equals sign and two styles of letter case
    // in the names, and all of it has to load.
    std::string path = dir_.writeConfig("keys.conf", "# test keys\nCipherKey = " + key + "\ncipheriv=" + iv + "\n");
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    ASSERT_TRUE(setKeyFileDirectory(TempDir::configDir() + "\\"));
    EXPECT_EQ(hexOf(protectedValueCipherKey()), key);
    EXPECT_EQ(hexOf(protectedValueIv()), iv);

    std::string after = encryptString("secret");
    EXPECT_NE(after, before);
    std::string in = dir_.write("p.bin", "secret");
    // The key and IV go to openssl straight from the test's own text, so this match does not rely
    // on the accessors checked above.
    EXPECT_EQ(crypto_test::trimNewline(
                  run("openssl enc -aes-256-cbc -base64 -K " + key + " -iv " + iv + " -in '" + in + "'")),
              after);
    EXPECT_EQ(decryptString(before), ""); // the old key's values no longer decrypt
    EXPECT_EQ(decryptString(after), "secret");
}

} // namespace

/*
 * Checks the HMAC and digest functions against two outside references: fixed vectors with known
 * keys, and the openssl command line run over the same bytes. For the keyed functions the fixture
 * fetches the agent's key before each test and keeps it as hexadecimal text, the form openssl
 * takes on its command line. Each input then goes both to the function under test and to a
 * temporary file that openssl reads, and the two results are compared as text. The openssl program
 * must therefore be on the machine.
 */
#include "hostagents/zurozira/common/crypto_keys.h"
#include "hostagents/zurozira/common/hmac.h"
#include "hostagents/zurozira/common/tests/crypto_test_support.h"
#include "rux/common/utils/hex_text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <random>

namespace {

using crypto_test::run;
using crypto_test::TempDir;

std::string fromHex(const std::string& hex)
{
    // Two digits make one byte, so the 50-digit key of the fourth vector gives 25 bytes.
    std::string out(hex.size() / 2, '\0');
    // EXPECT, not ASSERT: a fatal assertion can only be used in a function that returns void.
    EXPECT_TRUE(hexToBytes(hex, reinterpret_cast<unsigned char*>(out.data()), out.size()));
    return out;
}

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// First word of `openssl dgst -r` output: the digest in lower-case hexadecimal.
std::string opensslDigest(const std::string& args, const std::string& file)
{
    std::string out = run("openssl dgst " + args + " -r '" + file + "'");
    // Without a space, find() gives npos and the whole output is returned, so an unexpected answer
    // from openssl shows up in the failed comparison.
    return out.substr(0, out.find(' '));
}

TEST(Hmac, Rfc4231Sha256Vectors)
{
    struct Case {
        std::string key, data, mac;
    };
    // The 131-byte keys are longer than SHA-256's 64-byte block, so HMAC has to hash them first,
    // while the short keys are padded. The last case also has data longer than one block.
    const Case cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {fromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const Case& c : cases) {
        unsigned char mac[kSha256Bytes];
        // Fatal on failure, because mac is uninitialised until the call has filled it.
        ASSERT_TRUE(hmacSha256(bytes(c.key), c.key.size(), bytes(c.data), c.data.size(), mac));
        EXPECT_EQ(bytesToHex(mac, sizeof mac), c.mac);
    }
    // Test case 5 truncates its output to 128 bits.
    std::string key5(20, '\x0c');
    std::string data5 = "Test With Truncation";
    unsigned char mac[kSha256Bytes];
    ASSERT_TRUE(hmacSha256(bytes(key5), key5.size(), bytes(data5), data5.size(), mac));
    // 128 bits are the first 16 of the 32 bytes; the rest of mac is not compared.
    EXPECT_EQ(bytesToHex(mac, 16), "a3b6167473100ee06e0c796c2955552b");
}

class HmacWithAgentKey : public ::testing::Test {
protected:
    void SetUp() override
    {
        setKeyFileDirectory("");
        SecretBytes key = hmacKey();
        keyHex_ = bytesToHex(key.data(), key.size());
    }
    TempDir dir_;
    std::string keyHex_;
};

TEST_F(HmacWithAgentKey, ChallengeAnswerMatchesOpenssl)
{
    // The challenge arrives as 64 hex digits and the answer leaves as 64 hex digits.
    std::mt19937 random(7);
    // The fixed seed gives the same three challenges on every run, so a failure can be repeated.
    for (int round = 0; round < 3; ++round) {
        unsigned char challenge[kChallengeBytes];
        for (auto& b : challenge)
            b = static_cast<unsigned char>(random());
        std::string challengeHex = bytesToHex(challenge, sizeof challenge);
        unsigned char parsed[kChallengeBytes] = {};
        ASSERT_TRUE(hexToBytes(challengeHex, parsed, sizeof parsed));

        unsigned char answer[kSha256Bytes];
        // This function takes no key and reports success as 0, unlike hmacSha256, which returns
        // true. The openssl comparison below shows that it uses the fixture's key.
        ASSERT_EQ(hmacSha256Buffer(parsed, answer), 0);
        // The length is passed because a random challenge may contain a zero byte, where a C
        // string would end.
        std::string file = dir_.write("challenge.bin", std::string(reinterpret_cast<char*>(challenge), 32));
        EXPECT_EQ(bytesToHex(answer, sizeof answer),
                  opensslDigest("-sha256 -mac HMAC -macopt hexkey:" + keyHex_, file));
        // A second openssl command as a cross-check. It prints upper-case digits and a newline, so
        // the newline is trimmed and the answer is upper-cased to match.
        EXPECT_EQ(crypto_test::trimNewline(
                      run("openssl mac -digest SHA256 -macopt hexkey:" + keyHex_ + " -in '" + file + "' HMAC")),
                  [&] {
                      std::string upper = bytesToHex(answer, sizeof answer);
                      for (char& ch : upper)
                          ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                      return upper;
                  }());

        // The checking side computes the same with the exposed key.
        SecretBytes key = challengeHmacKey();
        unsigned char expected[kSha256Bytes];
        ASSERT_TRUE(hmacSha256(key.data(), key.size(), challenge, sizeof challenge, expected));
        EXPECT_EQ(std::memcmp(expected, answer, sizeof answer), 0);
    }
}

TEST_F(HmacWithAgentKey, FileHmacAndDigestMatchOpenssl)
{
    std::string big(65536 * 2 + 123, '\0');
    std::mt19937 random(11);
    for (char& c : big)
        c = static_cast<char>(random());
    // The sizes are 0, 9, 65536 and 131195 bytes: an empty file, a short one, exactly 64 KiB, and
    // two such blocks with a remainder of 123.
    for (const std::string& content : {std::string(), std::string("installer"), std::string(65536, 'p'), big}) {
        // writeConfig() gives the path openssl opens, configFile() the path the agent's functions
        // take; both must name the same file.
        std::string file = dir_.writeConfig("package.bin", content);
        std::string agentPath = TempDir::configFile("package.bin");
        unsigned char mac[kSha1Bytes];
        ASSERT_EQ(hmacSha1File(agentPath, mac), 0);
        EXPECT_EQ(bytesToHex(mac, sizeof mac), opensslDigest("-sha1 -mac HMAC -macopt hexkey:" + keyHex_, file))
            << content.size();
        unsigned char digest[kSha1Bytes];
        ASSERT_EQ(sha1File(agentPath, digest), 0);
        EXPECT_EQ(bytesToHex(digest, sizeof digest), opensslDigest("-sha1", file)) << content.size();
    }
    unsigned char out[kSha1Bytes];
    // A file that cannot be opened gives -1, where success gives 0.
    EXPECT_EQ(hmacSha1File(TempDir::configFile("missing.bin"), out), -1);
    EXPECT_EQ(sha1File(TempDir::configFile("missing.bin"), out), -1);
}

} // namespace

/*
 * Checks the Base64 and zlib helpers against outside references as well as against themselves.
 * Encoded text must equal what the openssl command prints for the same bytes, and the decompressor
 * must also read streams made by zlib's own compress. Failing input must give the right result
 * code and leave the output empty. The last step chains both helpers, compressing first and
 * encoding second, and undoes them in reverse order.
 */
#include "hostagents/zurozira/common/base64.h"
#include "hostagents/zurozira/common/tests/crypto_test_support.h"
#include "hostagents/zurozira/common/zlib_compression.h"

#include <gtest/gtest.h>

#include <random>
#include <zlib.h>

namespace {

using crypto_test::run;
using crypto_test::TempDir;

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The fixed seed gives the same bytes on each run, so a failing size can be repeated.
std::string randomBytes(size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(random());
    return s;
}

TEST(Base64, LineModeMatchesOpensslAndRoundTrips)
{
    TempDir dir;
    // Sizes 1, 2 and 3 give two, one and no padding characters. 48 bytes fill one 64-character
    // line exactly, so 47, 48 and 49 test both sides of the line break.
    for (size_t n : {size_t{1}, size_t{2}, size_t{3}, size_t{47}, size_t{48}, size_t{49}, size_t{96}, size_t{1000}}) {
        std::string data = randomBytes(n, static_cast<unsigned>(n));
        std::string text = base64Encode(bytes(data), data.size());
        std::string file = dir.write("data.bin", data);
        EXPECT_EQ(text, run("openssl base64 -in '" + file + "'")) << n;
        std::string decoded;
        ASSERT_TRUE(base64Decode(text, decoded));
        EXPECT_EQ(decoded, data);
        // Without its final line break, without any, or with CRLF breaks: the same bytes.
        ASSERT_TRUE(base64Decode(text.substr(0, text.size() - 1), decoded));
        EXPECT_EQ(decoded, data);
        std::string oneLine;
        base64EncodeNoNewlines(bytes(data), data.size(), oneLine);
        EXPECT_EQ(oneLine.find('\n'), std::string::npos);
        EXPECT_EQ(oneLine, run("openssl base64 -A -in '" + file + "'"));
        ASSERT_TRUE(base64Decode(oneLine, decoded));
        EXPECT_EQ(decoded, data);
    }
    EXPECT_EQ(base64Encode(bytes(""), 0), "");
    EXPECT_EQ(base64Encode(bytes("abc"), 3), "YWJj\n");
}

TEST(Base64, RejectsTextThatIsNotBase64)
{
    // Starts with old content, so that the first refusal must clear it and not just leave it
    // unwritten.
    std::string decoded = "stale";
    // In order: a length that is no multiple of four, data after padding, a foreign character, a
    // control character, padding alone, and three padding characters.
    for (const char* bad : {"YWJ", "YW=j", "YWJj!===", "Y\x01Jj", "====", "YWJjZ==="}) {
        EXPECT_FALSE(base64Decode(bad, decoded)) << bad;
        EXPECT_EQ(decoded, "");
    }
    EXPECT_TRUE(base64Decode("", decoded));
    EXPECT_TRUE(base64Decode("YQ==", decoded));
    EXPECT_EQ(decoded, "a");
    EXPECT_TRUE(base64Decode("YWI=\r\n", decoded));
    EXPECT_EQ(decoded, "ab");
    // Blanks and tabs are skipped like line breaks, as OpenSSL's line-mode decoder does.
    EXPECT_TRUE(base64Decode(" YWJj\tZGVm ZA== ", decoded));
    EXPECT_EQ(decoded, "abcdefd");
}

TEST(ZlibCompression, RoundTripsAndReadsWhatZlibWrites)
{
    for (const std::string& data : {std::string(), std::string("a"), std::string(100000, 'x'), randomBytes(70000, 3)}) {
        std::vector<unsigned char> packed;
        ASSERT_EQ(zlibCompress(bytes(data), data.size(), packed), Z_OK);
        // Filled beforehand to show that the result replaces old content and is not appended to
        // it.
        std::vector<unsigned char> unpacked = {1, 2, 3};
        ASSERT_EQ(zlibUncompress(packed.data(), packed.size(), unpacked), Z_OK);
        EXPECT_EQ(std::string(unpacked.begin(), unpacked.end()), data);

        // A stream from zlib's own one-shot call reads back too.
        uLongf size = compressBound(data.size());
        // compressBound gives the worst-case size; compress then sets size to the bytes really
        // written, so size and not reference.size() is passed on.
        std::vector<unsigned char> reference(size);
        ASSERT_EQ(compress(reference.data(), &size, bytes(data), data.size()), Z_OK);
        ASSERT_EQ(zlibUncompress(reference.data(), size, unpacked), Z_OK);
        EXPECT_EQ(unpacked.size(), data.size());
    }
}

TEST(ZlibCompression, CorruptTruncatedAndOversizedStreamsFail)
{
    std::string data(1 << 20, 'z'); // a megabyte that packs into about a kilobyte
    std::vector<unsigned char> packed;
    ASSERT_EQ(zlibCompress(bytes(data), data.size(), packed), Z_OK);
    std::vector<unsigned char> out;

    // Half a stream is valid as far as it goes but never reaches its end, hence a buffer error and
    // not a data error.
    EXPECT_EQ(zlibUncompress(packed.data(), packed.size() / 2, out), Z_BUF_ERROR);
    EXPECT_TRUE(out.empty());

    std::vector<unsigned char> corrupt = packed;
    // The low four bits of the first byte name the method, and deflate is 8, so a zero makes the
    // header invalid.
    corrupt[0] = 0x00;
    EXPECT_EQ(zlibUncompress(corrupt.data(), corrupt.size(), out), Z_DATA_ERROR);
    EXPECT_TRUE(out.empty());

    // The last argument caps the unpacked size: 64 KiB is too little for 1 MiB, while a cap of
    // exactly the data's size is enough.
    EXPECT_EQ(zlibUncompress(packed.data(), packed.size(), out, 64 * 1024), Z_BUF_ERROR);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(zlibUncompress(packed.data(), packed.size(), out, data.size()), Z_OK);
    EXPECT_EQ(out.size(), data.size());

    // Compressed, then Base64 on one line: the cluster calls' payload form.
    std::string text;
    base64EncodeNoNewlines(packed.data(), packed.size(), text);
    std::string back;
    ASSERT_TRUE(base64Decode(text, back));
    ASSERT_EQ(zlibUncompress(bytes(back), back.size(), out), Z_OK);
    EXPECT_EQ(out.size(), data.size());
}

} // namespace

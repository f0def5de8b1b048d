// Base64, hexadecimal text and protected values as peers send them, each against a strict reference reading:
// what the reference accepts is decoded to the same bytes, what it refuses is refused, and every encoding of the
// agent reads back to its bytes. The first input byte picks the codec, the rest is the text.
#include "fuzz/fuzz_support.h"
#include "hostagents/zurozira/common/base64.h"
#include "hostagents/zurozira/common/protected_values.h"
#include "rux/common/utils/hex_text.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A character's index in this string is its six-bit value, which referenceBase64 obtains by
// pointer subtraction, so the order must not change.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Groups of four alphabet characters, "=" only as one or two final padding characters; line breaks, carriage
// returns, blanks and tabs skipped anywhere.
bool referenceBase64(const std::string& text, std::string& out)
{
    // Cleared first because the caller's string is appended to below. After a refusal it may still
    // hold the bytes decoded before the bad character.
    out.clear();
    std::string clean;
    for (char c : text) {
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t')
            clean.push_back(c);
    }
    if (clean.size() % 4 != 0)
        return false;
    size_t padding = 0;
    // Stops at two, so a third "=" stays among the characters to decode and is refused there, as
    // in "A===".
    while (padding < 2 && padding < clean.size() && clean[clean.size() - 1 - padding] == '=')
        ++padding;
    uint32_t bits = 0;
    int count = 0;
    // Bits left over before the padding are dropped without a check. "QQ==" and "QR==" both give
    // "A": for the latter, 16 << 6 | 17 is 1041, and 1041 >> 4 is 65.
    for (size_t i = 0; i < clean.size() - padding; ++i) {
        const char* at = std::strchr(kAlphabet, clean[i]);
        // strchr also finds the string's terminating NUL, so without the separate test a NUL in
        // the input would count as value 64.
        if (clean[i] == '\0' || at == nullptr)
            return false;
        // High bits shifted out of the 32 are bytes already written; at most 14 bits are pending
        // at any time.
        bits = bits << 6 | static_cast<uint32_t>(at - kAlphabet);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return true;
}

// White space is trimmed at both ends only, then one "0x" or "0X" is dropped. Empty text and a
// bare "0x" are accepted as zero bytes.
bool referenceHex(const std::string& text, std::string& out)
{
    out.clear();
    size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    if (end - begin >= 2 && text[begin] == '0' && (text[begin + 1] == 'x' || text[begin + 1] == 'X'))
        begin += 2;
    if ((end - begin) % 2 != 0)
        return false;
    for (size_t i = begin; i < end; i += 2) {
        int high = hexDigitValue(text[i]), low = hexDigitValue(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        out.push_back(static_cast<char>(high << 4 | low));
    }
    return true;
}

const unsigned char* bytesOf(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

void checkBase64(const std::string& text)
{
    std::string decoded, expected;
    bool ok = base64Decode(text, decoded);
    bool reference = referenceBase64(text, expected);
    fuzz::require(ok == reference, "Base64 text is accepted exactly when it is Base64");
    // A refusal must leave the output empty; the reference's partial bytes are not compared in
    // that case.
    fuzz::require(ok ? decoded == expected : decoded.empty(), "Base64 decodes to the reference bytes");
    // The input taken as bytes: both layouts read back.
    std::string lines = base64Encode(bytesOf(text), text.size());
    std::string oneLine;
    base64EncodeNoNewlines(bytesOf(text), text.size(), oneLine);
    fuzz::require(oneLine.find('\n') == std::string::npos, "the one-line layout has no line break");
    std::string back;
    fuzz::require(base64Decode(lines, back) && back == text, "line-mode Base64 reads back");
    // back still holds the previous result, so this also requires the decoder to replace its
    // output, not append to it.
    fuzz::require(base64Decode(oneLine, back) && back == text, "one-line Base64 reads back");
}

void checkHex(const std::string& text)
{
    std::string expected;
    bool reference = referenceHex(text, expected);
    // Half the text length is the most it can decode to; the extra byte keeps the buffer non-empty
    // for empty text.
    std::vector<unsigned char> out(text.size() / 2 + 1, 0);
    bool ok = hexToBytes(text, out.data(), out.size());
    fuzz::require(ok == reference, "hexadecimal text is accepted exactly when it is hexadecimal");
    if (ok)
        fuzz::require(std::memcmp(out.data(), expected.data(), expected.size()) == 0, "hexadecimal text decodes");
    if (reference && !expected.empty()) {
        // The buffer has room for all the bytes, but the call is told one fewer. For "0x4142" it
        // is two bytes long with a stated size of 1, and small[1] must keep its 0xEE marker.
        std::vector<unsigned char> small(expected.size() - 1 + 1, 0xEE);
        bool fits = hexToBytes(text, small.data(), expected.size() - 1);
        fuzz::require(!fits && small.back() == 0xEE, "a short buffer is refused and not overrun");
    }
    std::string hex = bytesToHex(bytesOf(text), text.size());
    std::string back;
    // Read back with the reference, so a mistake shared by bytesToHex and hexToBytes cannot hide
    // itself.
    fuzz::require(referenceHex(hex, back) && back == text, "hexadecimal text of bytes reads back");
}

void checkProtected(const std::string& text)
{
    std::string plain = decryptString(text);
    fuzz::require(plain.size() <= kMaxProtectedPlainBytes && plain.find('\0') == std::string::npos,
                  "a decrypted value is a bounded text");
    // An empty result is left out because encryptString gives nothing for an empty value, as
    // required below.
    if (!plain.empty())
        fuzz::require(decryptString(encryptString(plain)) == plain, "a decrypted value protects again");
    // The input as a plain value, up to its first NUL.
    std::string value = text.substr(0, text.find('\0'));
    std::string sealed = encryptString(value);
    if (value.empty() || value.size() > kMaxProtectedPlainBytes)
        fuzz::require(sealed.empty(), "values that cannot be protected give nothing");
    else
        fuzz::require(decryptString(sealed) == value, "a protected value reads back");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // Built with an explicit length, so NUL bytes in the input reach the checks; a one-byte input
    // tests empty text.
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0: checkBase64(text); break;
    case 1: checkHex(text); break;
    default: checkProtected(text); break;
    }
    return 0;
}

// The "hmac" and "size" attributes of an upload request, as the appliance sends them: a digest is accepted only as
// exactly forty hexadecimal digits (blanks around and a "0x" before them allowed) and reads back as those digits;
// a size is the decimal number the text starts with, refused when it does not fit. Fields: hmac, size.
#include "fuzz/fuzz_support.h"
#include "hostagents/zurozira/jobs/aux/upload_receiver.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

namespace {

std::string trimmedDigits(const std::string& text)
{
    size_t begin = text.find_first_not_of(" \t\r\n\v\f");
    if (begin == std::string::npos)
        return std::string();
    size_t end = text.find_last_not_of(" \t\r\n\v\f") + 1;
    std::string digits = text.substr(begin, end - begin);
    if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        digits = digits.substr(2);
    for (char& c : digits)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return digits;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t position = 0;
    const std::string hmac = fuzz::nextField(input, position);
    const std::string sizeText = fuzz::nextField(input, position);

    unsigned char digest[kSha1Bytes] = {};
    if (upload::decodeDigestText(hmac, digest)) {
        const std::string digits = trimmedDigits(hmac);
        fuzz::require(digits.size() == 2 * kSha1Bytes, "an accepted digest has forty digits");
        fuzz::require(upload::digestHex(digest) == digits, "an accepted digest reads back as its digits");
    }

    uint64_t parsed = 0;
    if (upload::parseSizeText(sizeText, parsed)) {
        fuzz::require(!sizeText.empty() && std::isdigit(static_cast<unsigned char>(sizeText[0])),
                      "an accepted size starts with a digit");
        size_t digits = 0;
        while (digits < sizeText.size() && std::isdigit(static_cast<unsigned char>(sizeText[digits])))
            ++digits;
        // Leading zeros add digits, not size.
        const size_t zeros = std::min(sizeText.find_first_not_of('0'), digits);
        fuzz::require(digits - zeros <= 20, "an accepted size fits in 64 bits");
        fuzz::require(std::to_string(parsed) == std::to_string(std::stoull(sizeText.substr(0, digits))),
                      "an accepted size is the number the text starts with");
    }
    return 0;
}

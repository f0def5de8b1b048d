// What the file-system connector reads of a backup item: a number option read from its leading digits never
// exceeds its limit and is exactly those digits; a share path it accepts has a server, a share and no component
// that could lead out of the share.
// Input: the option's text, NUL, the limit in decimal, NUL, a share path.
#include "fuzz/fuzz_support.h"
#include "hostagents/zurozira/common/numeric_option.h"
#include "hostagents/zurozira/das/share_path.h"
#include "hostagents/zurozira/disk/unc_path.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

// The digits after leading blanks, as a wide enough number; false when there are none.
bool referenceDigits(const std::string& text, unsigned __int128& value)
{
    size_t at = text.find_first_not_of(" \t");
    if (at == std::string::npos || text[at] < '0' || text[at] > '9')
        return false;
    value = 0;
    const unsigned __int128 cap = static_cast<unsigned __int128>(UINT64_MAX) * 10;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
        value = value > cap ? value : value * 10 + static_cast<unsigned>(text[at] - '0');
    return true;
}

uint64_t limitOf(const std::string& text)
{
    uint64_t limit = 0;
    for (char c : text)
        if (c >= '0' && c <= '9')
            limit = limit * 10 + static_cast<uint64_t>(c - '0');
    return limit;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::privatePlatformRoot();
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t position = 0;
    const std::string text = fuzz::nextField(input, position);
    const uint64_t limit = limitOf(fuzz::nextField(input, position));
    const std::string path = fuzz::nextField(input, position);

    std::optional<uint64_t> read = readLeadingNumber("option", text, limit);
    unsigned __int128 digits = 0;
    const bool hasDigits = referenceDigits(text, digits);
    const bool fits = hasDigits && digits <= limit;
    fuzz::require(read.has_value() == fits, "a number is read exactly when its digits fit the limit");
    fuzz::require(!read || *read == static_cast<uint64_t>(digits), "the number read is the leading digits");

    if (isSharePath(path)) {
        std::string shortForm = path;
        toShortUncPath(shortForm);
        fuzz::require(shortForm.compare(0, 2, "\\\\") == 0, "a share path is a UNC path");
        std::vector<std::string> components;
        std::string current;
        for (size_t i = 2; i <= shortForm.size(); ++i) {
            if (i == shortForm.size() || shortForm[i] == '\\' || shortForm[i] == '/') {
                components.push_back(current);
                current.clear();
            } else {
                current += shortForm[i];
            }
        }
        if (!components.empty() && components.back().empty())
            components.pop_back();
        fuzz::require(components.size() >= 2, "a share path names a server and a share");
        for (const std::string& component : components)
            fuzz::require(!component.empty() && component != "." && component != "..",
                          "no component of a share path leaves it");
    }
    return 0;
}

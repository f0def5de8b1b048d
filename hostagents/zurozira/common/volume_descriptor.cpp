/*
 * Converts a volume's identity to and from a single line of fields separated by "|", and compares
 * two identities. Writing doubles any "|" inside the file system name and label, and parsing
 * splits with the matching rule, so such text survives the round trip. Parsing works on a separate
 * object that replaces the target only after every field has been accepted. The constructor uses
 * the same parser but turns its error text into an exception.
 */
#include "hostagents/zurozira/common/volume_descriptor.h"

#include "rux/common/utils/hex_text.h"
#include "rux/common/utils/number_parse.h"
#include "rux/common/utils/string_split.h"

#include <limits>
#include <stdexcept>

namespace {

bool startsWith(const std::string& text, const char* prefix)
{
    // A text shorter than the prefix compares unequal, so no length check is needed first.
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// Digits only: the standard conversions would also take blanks, a sign and trailing text.
bool isDecimal(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

bool readU32(const std::string& field, const std::string& text, uint32_t& value, std::string& error)
{
    auto number = isDecimal(text) ? parseUnsignedLong(text) : std::nullopt;
    // The parsed type may be wider than 32 bits, so the range is checked before the cast:
    // 4294967295 is accepted and 4294967296 is refused, not wrapped to 0.
    if (!number || *number > std::numeric_limits<uint32_t>::max()) {
        error = "field \"" + field + "\" is not an unsigned 32-bit decimal number: \"" + text + "\"";
        return false;
    }
    value = static_cast<uint32_t>(*number);
    return true;
}

bool readU64(const std::string& field, const std::string& text, uint64_t& value, std::string& error)
{
    auto number = isDecimal(text) ? parseUnsignedLongLong(text) : std::nullopt;
    if (!number) {
        error = "field \"" + field + "\" is not an unsigned 64-bit decimal number: \"" + text + "\"";
        return false;
    }
    value = *number;
    return true;
}

} // namespace

std::string escapePipes(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        if (c == '|')
            out += '|';
    }
    return out;
}

VolumeDescriptor::VolumeDescriptor(const std::string& text)
{
    std::string error;
    if (!parse(text, error))
        throw std::invalid_argument("volume identity: " + error);
}

bool VolumeDescriptor::parse(const std::string& text, std::string& error)
{
    // A failed parse leaves this descriptor as it was, and a field absent from the text ends up
    // with its default, not with an earlier value.
    VolumeDescriptor parsed;
    for (const std::string& field : tokenize(text, '|', kTokenizeDoubledIsLiteral)) {
        // Only the first "=" separates name from value, so "label=a=b" yields "a=b"; a field
        // without "=" yields an empty value.
        std::string rest = field.substr(field.find('=') == std::string::npos ? field.size() : field.find('=') + 1);
        if (startsWith(field, "volume=")) {
            parsed.volume = rest;
        } else if (startsWith(field, "pt=")) {
            parsed.pt = rest;
        } else if (startsWith(field, "diskid=")) {
            parsed.diskId.assign(rest.size() / 2, 0);
            // Two digits make one byte, so "a1b2" gives two bytes and an odd count is refused. A
            // "0x" prefix and blanks are refused here, before the conversion. An empty value is
            // valid and means no identity bytes.
            if (rest.size() % 2 != 0 || rest.compare(0, 2, "0x") == 0 || rest.compare(0, 2, "0X") == 0 ||
                rest.find_first_of(" \t\r\n") != std::string::npos ||
                (!rest.empty() && !hexToBytes(rest, parsed.diskId.data(), parsed.diskId.size()))) {
                error = "field \"diskid\" is not hexadecimal bytes: \"" + rest + "\"";
                return false;
            }
        } else if (startsWith(field, "fstype=")) {
            parsed.fsType = rest;
        } else if (startsWith(field, "serial=")) {
            if (!readU32("serial", rest, parsed.serial, error))
                return false;
        } else if (startsWith(field, "label=")) {
            parsed.label = rest;
        } else if (startsWith(field, "type=")) {
            // Any value other than exactly "dynamic" counts as basic; it is not an error.
            parsed.dynamic = rest == "dynamic";
        } else if (startsWith(field, "part=")) {
            // This name must be tested before the bare "part" prefix below, which would also match
            // "part=2" and reject it for lacking offset/length.
            if (!readU32("part", rest, parsed.part, error))
                return false;
        } else if (startsWith(field, "part")) {
            // "part<i>=offset/length": the number after "part" is not looked at, entries keep the text's order.
            std::string name = field.substr(0, field.find('='));
            // For example, "part0=1048576/104857600" splits into offset 1048576 and length
            // 104857600.
            std::vector<std::string> pieces = tokenize(rest, '/', kTokenizePlain);
            if (field.find('=') == std::string::npos || pieces.size() != 2) {
                error = "field \"" + name + "\" is not offset/length: \"" + rest + "\"";
                return false;
            }
            uint64_t offset, length;
            if (!readU64(name, pieces[0], offset, error) || !readU64(name, pieces[1], length, error))
                return false;
            parsed.partitions.emplace_back(offset, length);
        }
    }
    *this = std::move(parsed);
    return true;
}

std::string VolumeDescriptor::toString() const
{
    // Only the file system name and label are escaped. The numbers are written in plain decimal,
    // the form that the strict readers in parse accept.
    std::string text = "volume=" + volume + "|pt=" + pt + "|diskid=" + bytesToHex(diskId.data(), diskId.size()) +
                       "|fstype=" + escapePipes(fsType) + "|serial=" + std::to_string(serial) +
                       "|label=" + escapePipes(label) + "|part=" + std::to_string(part) +
                       "|type=" + (dynamic ? "dynamic" : "basic");
    for (size_t i = 0; i < partitions.size(); ++i)
        text += "|part" + std::to_string(i) + "=" + std::to_string(partitions[i].first) + "/" +
                std::to_string(partitions[i].second);
    return text;
}

bool VolumeDescriptor::matches(const VolumeDescriptor& other) const
{
    // The partition tables are equal only with the same count, order, offsets and lengths, so
    // adding or resizing one partition on the disk makes its volumes stop matching.
    return pt == other.pt && fsType == other.fsType && serial == other.serial && label == other.label &&
           part == other.part && partitions == other.partitions;
}

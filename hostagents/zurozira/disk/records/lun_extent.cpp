/*
 * Writes an extent as its XML element and reads it back. The reader checks the name, the uuid and
 * both numbers, then builds the record through the same constructor that callers use, so a uuid
 * from metadata also ends in upper case.
 */
#include "hostagents/zurozira/disk/records/lun_extent.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "rux/common/utils/number_parse.h"

#include <cctype>

namespace {

// Only digits: a sign, blanks or trailing text in metadata are faults of the writer, not values to guess at.
bool readDecimal(const XmlCommand& element, const char* name, uint64_t& out)
{
    const char* value = element.findAttribute(name);
    if (!value || !*value)
        return false;
    for (const char* p = value; *p; ++p)
        if (!std::isdigit(static_cast<unsigned char>(*p)))
            return false;
    // With only digits left, the failure to catch here is overflow: a number of 23 nines passes
    // the loop and is turned away by the empty result.
    std::optional<unsigned long long> parsed = parseUnsignedLongLong(value);
    if (!parsed)
        return false;
    out = *parsed;
    return true;
}

} // namespace

LunExtent::LunExtent(const std::string& uuid, uint64_t startOffset, uint64_t length)
    : startOffset_(startOffset), length_(length)
{
    descriptor_.lunId = uuid;
    for (char& c : descriptor_.lunId)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    descriptor_.lunIdType = 0;
}

XmlCommand* LunExtent::toXml() const
{
    auto* element = new XmlCommand("LunExtent");
    element->setAttribute("uuid", descriptor_.lunId);
    element->setUInt64Attribute("startOffset", startOffset_);
    element->setUInt64Attribute("length", length_);
    return element;
}

int LunExtent::fromXml(const XmlCommand* element)
{
    if (!element || element->name != "LunExtent")
        return 1;
    std::string uuid = element->getAttribute("uuid");
    uint64_t start = 0;
    uint64_t length = 0;
    // Locals hold the numbers until every check has passed, so a bad length cannot leave a new
    // start offset behind.
    if (uuid.empty() || !readDecimal(*element, "startOffset", start) || !readDecimal(*element, "length", length))
        return 1;
    *this = LunExtent(uuid, start, length);
    return 0;
}

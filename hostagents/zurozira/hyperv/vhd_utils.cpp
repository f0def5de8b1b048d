#include "hostagents/zurozira/hyperv/vhd_utils.h"

#include "rux/common/utils/string_utils.h"

namespace {

// A key value of an object path in double quotes, with "\" and '"' escaped.
std::string quotedKeyValue(const std::string& value)
{
    std::string quoted = "\"";
    for (char c : value) {
        if (c == '\\' || c == '"')
            quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

} // namespace

namespace VhdUtils {

std::string makeReferencePointPath(const std::string& identifier)
{
    size_t comma = identifier.find(',');
    if (comma == std::string::npos || findNoCase(identifier, "InstanceID") != std::string::npos)
        return {};
    return "Msvm_VirtualSystemReferencePoint.InstanceID=" + quotedKeyValue(identifier.substr(0, comma)) +
           ",VirtualSystemIdentifier=" + quotedKeyValue(identifier.substr(comma + 1));
}

} // namespace VhdUtils

#pragma once
// Reads back the XML text of a WMI instance that a caller hands to a method as a parameter (an embedded
// instance, in the CIM DTD 2.0 or WMI DTD 2.0 form of wmi_object_text.h): its class name and the values of its
// properties, array elements joined by "\n". Stand-ins of methods that take settings objects read them here.
#include <map>
#include <string>

namespace platform {

struct WmiInstanceXml {
    std::wstring className;
    std::map<std::wstring, std::wstring> properties; // only those with a value
    // The declared type of each of those: "string", "uint16" ..., "string[]" for an array, "ref" for a reference.
    std::map<std::wstring, std::wstring> types;
};

// False for text that is not one INSTANCE element (no network access, no entities expanded).
bool parseWmiInstanceXml(const std::wstring& xml, WmiInstanceXml& instance);

} // namespace platform

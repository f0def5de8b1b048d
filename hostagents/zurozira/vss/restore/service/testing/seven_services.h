#pragma once
// What the handler tests share: the seven application services' places, each filled by a recording fake of one
// writer, the journal lines of an operation asked of each in turn, and an application element as a restore
// request carries it.
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

namespace restore_testing {

inline const char* const kLabels[] = {"sql", "shp", "exch", "hyperv", "fs", "systemstate", "generic"};
inline const char* const kWriters[] = {"SqlServerWriter",   "SharePoint Services Writer",
                                       "Microsoft Exchange Writer", "Microsoft Hyper-V VSS Writer",
                                       "FileSystem",        "SystemState",
                                       "Custom Writer"};

// "<label> <operation>" of the first `count` services, in their order.
inline std::vector<std::string> each(const std::string& operation, size_t count = std::size(kLabels))
{
    std::vector<std::string> calls;
    for (size_t i = 0; i < count; ++i)
        calls.push_back(std::string(kLabels[i]) + " " + operation);
    return calls;
}

inline std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// An "application" element with one logical component of its own name and type.
inline std::string applicationXml(const std::string& name, const std::string& type)
{
    return "<application name=\"" + name + "\" type=\"" + type +
           "\" pathname=\"SRV\"><LogicalComponents><LogicalComponent description=\"d\" freespace=\"0\" name=\"" +
           name + "\" totalsize=\"0\" type=\"" + type + "\"/></LogicalComponents></application>";
}

} // namespace restore_testing

#pragma once
// Whether xmllint takes a written element as well-formed XML, for tests of the agent's XML writers.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>

namespace common_testing {

inline bool xmllintAvailable() { return std::system("command -v xmllint >/dev/null 2>&1") == 0; }

// True when `xml` passes "xmllint --noout".
inline bool passesXmllint(const std::string& xml)
{
    FILE* lint = ::popen("xmllint --noout - >/dev/null 2>&1", "w");
    if (!lint)
        return false;
    std::fwrite(xml.data(), 1, xml.size(), lint);
    int status = ::pclose(lint);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace common_testing

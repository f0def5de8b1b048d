#pragma once
// Runs a shell command for a test (sfdisk, getfattr, getfacl ...) and returns what it wrote on standard output;
// its exit status in *status when asked.
#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace common_testing {

inline std::string shellOutput(const std::string& command, int* status = nullptr)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    int rc = ::pclose(pipe);
    if (status)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

} // namespace common_testing

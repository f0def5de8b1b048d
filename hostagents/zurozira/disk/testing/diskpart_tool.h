#pragma once
// For tests that run diskpart: the stand-in built beside the test program, or a shell script of the test's own,
// put first on the tool path of a platform root; and the output of a checking tool (sfdisk, sgdisk).
#include "hostagents/platform/module_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace disk_testing {

inline void installDiskPartStandIn(const std::string& root)
{
    std::filesystem::path built = std::filesystem::path(platform::moduleFileName()).parent_path() / "zur-diskpart";
    ASSERT_TRUE(std::filesystem::exists(built)) << built;
    std::filesystem::create_directories(root + "/tools");
    std::filesystem::copy_file(built, root + "/tools/diskpart", std::filesystem::copy_options::overwrite_existing);
}

// A diskpart that runs the shell text; "$script" is the Linux path of the script it was given.
inline void installFakeDiskPart(const std::string& root, const std::string& shell)
{
    std::filesystem::create_directories(root + "/tools");
    std::filesystem::remove(root + "/tools/diskpart");
    std::ofstream(root + "/tools/diskpart")
        << "#!/bin/sh\nscript=$(printf '%s' \"$2\" | sed -e 's|^C:|" << root << "/drives/C|' -e 's|\\\\|/|g')\n"
        << shell << "\n";
    std::filesystem::permissions(root + "/tools/diskpart", std::filesystem::perms::owner_all);
}

// Runs a command line and returns what it wrote (both streams).
inline std::string commandOutput(const std::string& command)
{
    std::string out;
    if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
        char buffer[512];
        while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

} // namespace disk_testing

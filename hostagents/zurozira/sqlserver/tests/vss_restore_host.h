#pragma once
// A host for the vssrestore tests: a fresh platform root whose drives hold the test's files (an image's volumes
// mounted in folders, the files saved at backup time, the targets), by Windows path, and the log caught.
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace sqlserver_testing {

class VssRestoreHost : public ::testing::Test {
protected:
    // The Linux path of a Windows path "<letter>:\..." under the root's drives.
    std::filesystem::path hostPath(const std::string& windowsPath) const
    {
        std::string rest = windowsPath.size() > 3 ? windowsPath.substr(3) : std::string();
        for (char& c : rest)
            if (c == '\\')
                c = '/';
        return root_.path() / "drives" / windowsPath.substr(0, 1) / rest;
    }
    void write(const std::string& windowsPath, const std::string& content = "data")
    {
        std::filesystem::create_directories(hostPath(windowsPath).parent_path());
        std::ofstream(hostPath(windowsPath), std::ios::binary) << content;
    }
    std::string read(const std::string& windowsPath) const
    {
        std::ifstream in(hostPath(windowsPath), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool logged(const std::string& line) { return log_.text().find(line) != std::string::npos; }
    // Byte for byte, as cmp sees them.
    bool sameBytes(const std::string& a, const std::string& b) const
    {
        return std::system(("cmp -s '" + hostPath(a).string() + "' '" + hostPath(b).string() + "'").c_str()) == 0;
    }

    core_testing::TempPlatformRoot root_{"sqlvssrestore"};
    core_testing::LogCapture log_;
};

} // namespace sqlserver_testing

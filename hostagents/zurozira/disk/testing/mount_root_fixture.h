#pragma once
// A host for tests of the disk manager's mount points: a fresh platform root with the four volumes of the platform's
// volume fixture (C:, E:, C:\mnt\vol1, R:) and an empty drive D:, a manager initialised on it (mount root
// C:\Windows\tal), the log caught, and a fake clock.
#include "hostagents/platform/faults.h"
#include "hostagents/platform/folder_mount_points.h"
#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/platform/testing/volume_fixture.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace disk_testing {

// A manager that enumerates nothing, so initialising it only makes the mount root.
class MountPointManager : public OsdepVdsManager {
public:
    int reenumerate(bool, bool, bool, bool) override { return 0; }
    // Answers from the fields below, and keeps the paths asked about.
    int isClusteredPath(const std::string& path, bool& clustered) override
    {
        clusteredPathsAsked.push_back(path);
        clustered = pathIsClustered;
        return clusteredPathResult;
    }
    int clusteredPathResult = -1;
    bool pathIsClustered = false;
    std::vector<std::string> clusteredPathsAsked;
};

class MountRootFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_.emplace("mountpoints");
        log_.emplace();
        clock_.emplace();
        std::filesystem::create_directories(root_->path() / "drives" / "C" / "Windows");
        std::filesystem::create_directories(root_->path() / "drives" / "D");
        ASSERT_TRUE(platform::testing::writeVolumeFixture(root_->path()));
        ASSERT_EQ(manager_.initialize(), 0);
        ASSERT_EQ(manager_.getMountRoot(), "C:\\Windows\\tal");
    }
    void TearDown() override
    {
        platform::clearFaults();
        clock_.reset();
        log_.reset();
        root_.reset();
    }

    // The Linux path of a path on a drive ("D:\mnt\x").
    std::filesystem::path host(const std::string& windowsPath) const
    {
        std::string rest = windowsPath.substr(2);
        for (char& c : rest)
            if (c == '\\')
                c = '/';
        char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(windowsPath[0])));
        return root_->path() / "drives" / std::string(1, letter) / rest.substr(rest.empty() ? 0 : 1);
    }
    void makeFolder(const std::string& windowsPath) { std::filesystem::create_directories(host(windowsPath)); }
    void makeFile(const std::string& windowsPath)
    {
        std::filesystem::create_directories(host(windowsPath).parent_path());
        std::ofstream(host(windowsPath)) << "data";
    }
    bool isFolder(const std::string& windowsPath) const { return std::filesystem::is_directory(host(windowsPath)); }
    bool exists(const std::string& windowsPath) const
    {
        return std::filesystem::exists(std::filesystem::symlink_status(host(windowsPath)));
    }
    // A folder on which volume E: is mounted.
    void mountE(const std::string& windowsPath)
    {
        makeFolder(windowsPath);
        ASSERT_TRUE(platform::setFolderMountPoint(std::wstring(windowsPath.begin(), windowsPath.end()),
                                                  platform::testing::kVolumeE));
    }
    // Volume E: leaves the host: its mount points become stale.
    void removeVolumeE()
    {
        std::ofstream(root_->path() / "volumes.xml")
            << "<volumes><volume guid=\"{0c0c0c0c-0000-0000-0000-00000000000c}\" letter=\"C\"/></volumes>\n";
    }
    bool logged(const std::string& text) { return log_->text().find(text) != std::string::npos; }

    std::optional<core_testing::TempPlatformRoot> root_;
    std::optional<core_testing::LogCapture> log_;
    std::optional<platform::testing::FakeClock> clock_;
    MountPointManager manager_;
};

} // namespace disk_testing

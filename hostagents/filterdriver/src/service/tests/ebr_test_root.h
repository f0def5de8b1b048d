#pragma once
// A platform root seeded as an installation is (zur-seed-platform: C:\Program Files\Talvoro with its config and
// log folders and the InstallDirectory value), with the volume fixture's volumes, and the service's process-wide
// state as at program start; removed again after the test.
#include "hostagents/filterdriver/src/service/bitmap_store.h"
#include "hostagents/filterdriver/src/service/cbt_folders.h"
#include "hostagents/filterdriver/src/service/service_config.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/module_file.h"
#include "hostagents/platform/system_tools.h"
#include "hostagents/platform/testing/volume_fixture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace ebr_testing {

class EbrTestRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto seeder = std::filesystem::path(platform::moduleFileName()).parent_path() / "zur-seed-platform";
        std::string output;
        ASSERT_TRUE(platform::runSystemTool({seeder.string(), root_.path().string()}, &output, &output)) << output;
        ASSERT_TRUE(platform::testing::writeVolumeFixture(root_.path()));
        resetServiceState();
    }
    void TearDown() override
    {
        platform::clearFaults();
        resetServiceState();
    }
    static void resetServiceState()
    {
        ebr::ResetServiceSettings();
        ebr::ResetCbtRootForTesting();
        ebr::ClearBitmapCacheForTesting();
    }

    // Linux paths of the seeded installation.
    std::filesystem::path install() const { return root_.path() / "drives" / "C" / "Program Files" / "Talvoro"; }
    std::filesystem::path hostOf(const std::wstring& windowsPath) const
    {
        // "\\?\C:\Program Files\Talvoro\..." and "C:\..." both lie below drives/C.
        std::wstring path = windowsPath;
        if (path.rfind(L"\\\\?\\", 0) == 0)
            path = path.substr(4);
        std::filesystem::path host = root_.path() / "drives" / "C";
        size_t start = 3; // after "C:\"
        while (start < path.size()) {
            size_t end = path.find(L'\\', start);
            host /= path.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
            start = end == std::wstring::npos ? path.size() : end + 1;
        }
        return host;
    }
    static std::string readFile(const std::filesystem::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static void writeFile(const std::filesystem::path& path, const std::string& content)
    {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }

    core_testing::TempPlatformRoot root_{"ebr"};
};

} // namespace ebr_testing

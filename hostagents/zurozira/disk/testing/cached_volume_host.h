#pragma once
// A host for tests of LUN extents and volume metadata: the platform's four-volume fixture (C:, E:, C:\mnt\vol1,
// R:) on a fresh root, a manager whose cache the test fills by hand (its refresh only counts), the log caught and
// a fake clock that keeps the pauses asked for.
#include "hostagents/platform/faults.h"
#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/platform/testing/volume_fixture.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace disk_testing {

inline const std::string kCachedVolumeC = "\\\\?\\Volume{0c0c0c0c-0000-0000-0000-00000000000c}\\";
inline const std::string kCachedVolumeE = "\\\\?\\Volume{0e0e0e0e-0000-0000-0000-00000000000e}\\";
inline const std::string kCachedVolumeR = "\\\\?\\Volume{0f0f0f0f-0000-0000-0000-00000000000f}\\";

class CachedHostManager : public OsdepVdsManager {
public:
    int reenumerate(bool, bool, bool lock, bool) override
    {
        ++refreshes;
        EXPECT_FALSE(lock); // the callers hold cacheLock already
        return refreshResult;
    }
    bool isClusterDisk(const std::string& diskName) override { return clusterDisks.count(diskName) != 0; }
    bool isBootVolumePath(std::string path) override { return !path.empty() && path == bootPath; }
    bool isGptBootDisk() override { return gptBoot; }
    // Keeps what it was asked to convert; the host-local forms pass, the others answer convertResult.
    int convertLunDesc(LunDescriptor& lun, bool) override
    {
        converted.push_back(lun);
        return lun.lunIdType == 0 || lun.lunIdType == 1 ? 0 : convertResult;
    }

    std::shared_ptr<DiskObject> disk(int number, const std::string& lunId, const std::string& scsiAdapter = "")
    {
        auto made =
            std::make_shared<DiskObject>("\\\\.\\PHYSICALDRIVE" + std::to_string(number), lunId, 1ull << 30, 512, 0);
        if (!scsiAdapter.empty())
            made->setScsiAddress(scsiAdapter, 0, 0, 1, 2);
        cacheDisk(made);
        return made;
    }
    std::shared_ptr<VolumeObject> volume(const std::string& name, uint64_t size,
                                         const std::vector<DiskExtentOfVolume>& extents)
    {
        auto made = std::make_shared<VolumeObject>(name, size);
        cacheVolume(made);
        addPartitionsFromExtents(made, extents);
        return made;
    }

    int refreshes = 0;
    int refreshResult = 0;
    std::set<std::string> clusterDisks;
    std::string bootPath;
    bool gptBoot = false;
    int convertResult = -1;
    std::vector<LunDescriptor> converted;
};

class CachedVolumeHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_.emplace("cachedhost");
        log_.emplace();
        clock_.emplace();
        ASSERT_TRUE(platform::testing::writeVolumeFixture(root_->path()));
    }
    void TearDown() override
    {
        platform::clearFaults();
        clock_.reset();
        log_.reset();
        root_.reset();
    }
    bool logged(const std::string& text) { return log_->text().find(text) != std::string::npos; }
    // Whether xmllint takes the text as a well-formed document.
    bool wellFormedXml(const std::string& text)
    {
        std::string path = (root_->path() / "metadata.xml").string();
        std::ofstream(path) << text;
        return std::system(("xmllint --noout " + path + " 2>/dev/null").c_str()) == 0;
    }

    std::optional<core_testing::TempPlatformRoot> root_;
    std::optional<core_testing::LogCapture> log_;
    std::optional<platform::testing::FakeClock> clock_;
    CachedHostManager manager_;
};

} // namespace disk_testing

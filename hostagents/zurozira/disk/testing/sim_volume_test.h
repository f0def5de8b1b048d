#pragma once
// A simulated host with one volume to take offline, lock and unmount: disk 1 with an MBR data partition at 1 MiB,
// whose volume is known to volumes.xml; VDS forced on demand (connector.conf's ForceVDS).
#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/volume_device_controls.h"
#include "hostagents/platform/volumes_file.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/disk/testing/sim_host_test.h"

#include <fstream>

namespace disk_testing {

class SimVolumeTest : public SimHostTest {
protected:
    void SetUp() override
    {
        SimHostTest::SetUp();
        mbr(1, 64 * kMiB, 0x5151, {{0x07, 2048, 16384}}, "page83=60a9800001\n");
        for (const auto& volume : platform::listSimVolumes())
            volume_ = platform::toUtf8(volume.guidPath);
        device_ = volume_.substr(0, volume_.size() - 1);
        guid_ = platform::guidOfVolumePath(platform::fromUtf8(volume_));
    }
    void TearDown() override
    {
        for (platform::HANDLE held : held_)
            platform::closeHandle(held);
        ConnectorConfig::instance()->setConfigDirectory("");
        platform::clearFaults();
        SimHostTest::TearDown();
    }
    void forceVds()
    {
        std::filesystem::create_directories(root_ + "/drives/C/cfg");
        std::ofstream(root_ + "/drives/C/cfg/connector.conf") << "ForceVDS = true\n";
        ConnectorConfig::instance()->setConfigDirectory("C:\\cfg");
    }
    // Another holder of the volume device (shared read and write), closed at the end of the test.
    platform::HANDLE hold(uint32_t shareMode = platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE)
    {
        platform::HANDLE handle = platform::createFileW(platform::fromUtf8(device_), platform::GENERIC_READ, shareMode,
                                                        platform::OPEN_EXISTING, 0);
        EXPECT_NE(handle, platform::INVALID_HANDLE_VALUE);
        held_.push_back(handle);
        return handle;
    }
    bool offline() { return platform::isVolumeOffline(platform::fromUtf8(volume_)); }
    std::string attribute(const std::string& name)
    {
        auto element = platform::volumeElementOfGuid(guid_);
        return element ? platform::volumeAttribute(*element, name) : std::string();
    }

    std::string volume_; // «\\?\Volume{...}\»
    std::string device_; // the same without its backslash
    std::string guid_;   // «{...}»
    std::vector<platform::HANDLE> held_;
};

} // namespace disk_testing

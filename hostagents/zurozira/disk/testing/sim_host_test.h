/*
 * Builds and tears down the simulated host around a test: a platform root, a process-wide fake
 * clock and a log capture, undone in reverse order. The disk helpers write images and side records
 * under that root, while cached reads only what a manager already holds, so tests write disks
 * first, rescan, then look. A derived fixture calls this SetUp before it uses root_ and this
 * TearDown last.
 */
#pragma once
// A test base for the disk manager over a simulated host: a fresh platform root with a disks/ folder (so WMI's
// root\cimv2 answers from the disks), COM on the test's thread, a fake clock and the log captured.
#include "hostagents/platform/clock.h"
#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/platform/testing/sim_disk_images.h"
#include "hostagents/platform/testing/wmi_repository_fixture.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace disk_testing {

class SimHostTest : public ::testing::Test {
protected:
    static constexpr uint64_t kMiB = 1ull << 20;

    void SetUp() override
    {
        wmi_.emplace("simhost");
        root_ = wmi_->root();
        std::filesystem::create_directories(root_ + "/disks");
        platform::setClock(&clock_);
        log_.emplace();
    }
    void TearDown() override
    {
        log_.reset();
        // The global clock pointer refers to a member, so it must be cleared before the fixture is
        // destroyed.
        platform::setClock(nullptr);
        wmi_.reset();
    }

    bool logged(const std::string& text) { return log_->text().find(text) != std::string::npos; }
    // Needs an exact match of the name and gives null when the cache has no such disk.
    std::shared_ptr<DiskObject> cached(OsdepVdsManager& manager, const std::string& name)
    {
        for (const auto& disk : manager.cachedDisks())
            if (disk->getName() == name)
                return disk;
        return nullptr;
    }
    void mbr(uint32_t n, uint64_t size, uint32_t signature,
             const std::vector<platform::testing::MbrPartition>& partitions, const std::string& record = "")
    {
        platform::testing::writeMbrDisk(root_, n, size, signature, partitions);
        // An empty record skips the call altogether; a test that wants an empty side record calls
        // writeSideRecord itself.
        if (!record.empty())
            platform::testing::writeSideRecord(root_, n, record);
    }
    void gpt(uint32_t n, uint64_t size, const std::string& guid,
             const std::vector<platform::testing::GptPartition>& partitions, const std::string& record = "")
    {
        platform::testing::writeGptDisk(root_, n, size, guid, partitions);
        if (!record.empty())
            platform::testing::writeSideRecord(root_, n, record);
    }

    std::optional<platform::testing::WmiRepositoryFixture> wmi_;
    std::string root_;
    platform::testing::FakeClock clock_;
    std::optional<core_testing::LogCapture> log_;
};

} // namespace disk_testing

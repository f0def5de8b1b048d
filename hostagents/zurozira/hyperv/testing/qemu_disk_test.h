#pragma once
// A test over real VHDX files made by the qemu tools: a private platform root whose drive C: holds them. Skips when
// the tools are missing.
#include "hostagents/zurozira/hyperv/testing/qemu_vhdx.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace hyperv_testing {

class QemuDiskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!haveQemuTools())
            GTEST_SKIP() << "qemu-img and qemu-io are not installed";
        char pattern[] = "/tmp/zur-qemu-disk-test.XXXXXX";
        root_ = ::mkdtemp(pattern);
        ::setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
        std::filesystem::create_directories(root_ / "drives" / "C");
        // A host with disks: its image-management service and its disk drives are in WMI.
        std::filesystem::create_directories(root_ / "disks");
    }
    void TearDown() override
    {
        if (root_.empty())
            return;
        std::filesystem::remove_all(root_);
        ::unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }
    // The Linux path of a file of drive C:.
    std::string host(const std::string& name) const { return (root_ / "drives" / "C" / name).string(); }

    std::filesystem::path root_;
};

} // namespace hyperv_testing

#pragma once
// What the script tests share: an installation folder on the platform root with its scripts folder, fixture
// scripts written there, a clock whose sleeps take no real time (gated_clock.h), and a run watch that counts
// heartbeats.
#include "child_process_test_support.h"
#include "hostagents/platform/clock.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/zurozira/common/testing/gated_clock.h"
#include "hostagents/zurozira/common/script_run_watch.h"
#include "hostagents/zurozira/core/installation_paths.h"

#include <functional>
#include <vector>

namespace scripttest {

namespace fs = std::filesystem;

constexpr const char* kInstallDir = "C:\\Program Files\\Talvoro";

using GatedClock = common_testing::GatedClock;

// Records the clock time of every heartbeat; onHeartbeat runs after each, stop is the stop code asked for.
class CountingWatch : public ScriptRunWatch {
public:
    bool sendHeartbeat() override
    {
        heartbeats.push_back(platform::steadyMs());
        if (onHeartbeat)
            onHeartbeat(heartbeats.size());
        return true;
    }
    int stopCode() override { return stop ? stop() : 0; }

    std::vector<int64_t> heartbeats;
    std::function<void(size_t count)> onHeartbeat;
    std::function<int()> stop;
};

class ScriptTest : public childtest::ChildTest {
protected:
    void SetUp() override
    {
        ChildTest::SetUp();
        savedInstallDir_ = InstallationPaths::instance()->installDir;
        InstallationPaths::instance()->installDir = kInstallDir;
        scripts_ = platform::hostPath(std::string(kInstallDir) + "\\scripts");
        fs::create_directories(scripts_);
    }
    void TearDown() override
    {
        InstallationPaths::instance()->installDir = savedInstallDir_;
        ChildTest::TearDown();
    }

    // A shell script below the scripts folder ("/" separates folders in name).
    fs::path writeScript(const std::string& name, const std::string& body,
                         fs::perms mode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec)
    {
        fs::path file = scripts_ / name;
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(file, mode);
        return file;
    }

    // A file's whole content.
    static std::string readText(const fs::path& file)
    {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Waits (generously) until the file exists.
    static bool waitForFile(const fs::path& file)
    {
        for (int i = 0; i < 3000; ++i) {
            if (fs::exists(file))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    fs::path scripts_;
    std::string savedInstallDir_;
};

} // namespace scripttest

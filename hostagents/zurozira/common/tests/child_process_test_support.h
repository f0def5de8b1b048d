/*
 * Fixture for tests that start real child processes: each test gets its own platform root, whose
 * bin folder goes first on PATH, so scripts written there are found before installed tools of the
 * same name. SetUp and TearDown must pair up, because PATH and the logger's threshold belong to
 * the whole process and would otherwise leak into the next test. The process checks read Linux's
 * /proc, since a killed child can linger as a zombie that still answers signal 0.
 */
#pragma once
// A temporary platform root, a folder for fake tools on PATH, and the generic log channel captured at TRACE.
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace childtest {

namespace fs = std::filesystem;

class ChildTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platformRoot_.emplace("child");
        root_ = platformRoot_->path();
        fs::create_directories(root_ / "bin");
        const char* path = std::getenv("PATH");
        savedPath_ = path ? path : "";
        ::setenv("PATH", ((root_ / "bin").string() + ":" + savedPath_).c_str(), 1);
        logger_ = TalvoroLogger::instance();
        log_.emplace();
        savedThreshold_ = logger_->threshold(LogChannel::GENERIC);
        logger_->setLevel(LogChannel::GENERIC, LogLevel::TRACE, true);
    }

    void TearDown() override
    {
        // Undoes SetUp in reverse order: threshold, capture, PATH, and last the root that holds
        // the first PATH entry.
        logger_->setLevel(LogChannel::GENERIC, savedThreshold_, true);
        log_.reset();
        ::setenv("PATH", savedPath_.c_str(), 1);
        platformRoot_.reset();
    }

    // Everything logged so far.
    std::string logText() { return log_->text(); }

    // A fake tool on PATH: a shell script with the given body.
    fs::path writeTool(const std::string& name, const std::string& body)
    {
        fs::path file = root_ / "bin" / name;
        std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        return file;
    }

    // True once the process is gone (or only a zombie waiting for its parent).
    static bool processGone(pid_t pid)
    {
        // Polls up to 500 times, 10 ms apart, so for about five seconds. ESRCH is checked because
        // kill also fails, with EPERM, for a process that does exist.
        for (int i = 0; i < 500; ++i) {
            if (::kill(pid, 0) != 0 && errno == ESRCH)
                return true;
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string content;
            std::getline(stat, content);
            // The state letter follows the command name, which stands in parentheses and may
            // itself contain ')', hence the search from the right. In "42 (a) b) Z 1" the last ')'
            // is at index 8 and the state at index 10.
            size_t close = content.rfind(')');
            if (close != std::string::npos && close + 2 < content.size() && content[close + 2] == 'Z')
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    static bool processAlive(pid_t pid) { return ::kill(pid, 0) == 0 && !processGoneNow(pid); }

    static bool processGoneNow(pid_t pid)
    {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string content;
        if (!std::getline(stat, content))
            return true;
        size_t close = content.rfind(')');
        return close != std::string::npos && close + 2 < content.size() && content[close + 2] == 'Z';
    }

    std::optional<core_testing::TempPlatformRoot> platformRoot_;
    fs::path root_;
    std::string savedPath_;
    TalvoroLogger* logger_ = nullptr;
    std::optional<core_testing::LogCapture> log_;
    int savedThreshold_ = LogLevel::DEBUG;
};

} // namespace childtest

#pragma once
// A temporary platform root and log folder for the logger's tests, and the logger put back as it was afterwards.
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace logtest {

namespace fs = std::filesystem;

inline std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// Waits (bounded) until the condition holds; the condition's last result.
inline bool waitFor(const std::function<bool()>& condition, int timeoutMs = 15000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platformRoot_.emplace("log");
        root_ = platformRoot_->path();
        fs::create_directories(logFolder());
        fs::create_directories(configFolder());
        logger_ = TalvoroLogger::instance();
        log_.emplace();
        stream_ = log_->stream();
    }

    void TearDown() override
    {
        logger_->stopConfigWatch();
        logger_->closeLog();
        logger_->rotationHook = nullptr;
        logger_->linePrefixEnabled = true;
        for (int channel = 0; channel < LogChannel::COUNT; ++channel)
            logger_->setLevel(channel, logChannelInfo(channel).defaultThreshold, true);
        log_.reset();
        stream_ = nullptr;
        platformRoot_.reset();
    }

    // The Windows folder of the log and where it lies here.
    static std::wstring logDirectory() { return L"C:\\Agent\\logs"; }
    fs::path logFolder() const { return root_ / "drives/C/Agent/logs"; }
    static std::wstring configDirectory() { return L"C:\\Agent\\config"; }
    fs::path configFolder() const { return root_ / "drives/C/Agent/config"; }
    fs::path logFile() const { return logFolder() / "ZurOzira.log"; }

    // Everything written to the test stream so far.
    std::string streamText() { return log_->text(); }

    // Names of the rotated copies in the log folder, sorted.
    std::vector<std::string> rotatedNames() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(logFolder())) {
            std::string name = entry.path().filename().string();
            if (name != "ZurOzira.log")
                names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    static mode_t modeOf(const fs::path& path)
    {
        struct stat st {};
        ::stat(path.c_str(), &st);
        return st.st_mode & 07777;
    }

    std::optional<core_testing::TempPlatformRoot> platformRoot_;
    fs::path root_;
    TalvoroLogger* logger_ = nullptr;
    std::optional<core_testing::LogCapture> log_;
    // The capture's file, for tests that hand it to the logger again.
    FILE* stream_ = nullptr;
};

} // namespace logtest

/*
 * Gives each test its own platform state and takes it down again afterwards. SetUp builds the root
 * first, because the config folder, the account and the share files are all placed under it or
 * created after it. Tests then shape the network by writing small files through addShare and
 * remember, and read the outcome back from the captured log. The logger is shared by the whole
 * process, so its level is saved and restored around each test.
 */
#pragma once
// A host for the file-system connector's tests: a fresh platform root with the agent's config folder and
// connector.conf, one account (CORP\alice) and the shares under unc/ that accept her; the log caught at DEBUG.
#include "hostagents/platform/accounts.h"
#include "hostagents/platform/faults.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace das_testing {

inline constexpr const char* kUser = "CORP\\alice";
// Holds a blank and a '#', the character that also separates name and value in item options.
inline constexpr const char* kPassword = "pass word #1";

// Derived fixtures call this SetUp before their own steps and this TearDown after them, since the
// root and the log exist only in between.
class DasHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_.emplace("das");
        log_.emplace();
        // Read before setLevel changes it, or TearDown would restore DEBUG.
        savedLevel_ = TalvoroLogger::instance()->threshold(LogChannel::GENERIC);
        TalvoroLogger::instance()->setLevel(LogChannel::GENERIC, LogLevel::DEBUG, true);
        std::filesystem::create_directories(root_->path() / "drives" / "C" / "agent" / "config");
        ConnectorConfig::instance()->setConfigDirectory("C:\\agent\\config");
        writeConnectorConf("");
        platform::AccountRecord alice;
        alice.name = "alice";
        alice.domain = "CORP";
        ASSERT_EQ(platform::createAccount(alice, kPassword, 1000), 0u);
    }
    void TearDown() override
    {
        // Injected faults are cleared first so that none reaches the clean-up below or the next
        // test.
        platform::clearFaults();
        TalvoroLogger::instance()->setLevel(LogChannel::GENERIC, savedLevel_, true);
        log_.reset();
        root_.reset();
    }

    void writeConnectorConf(const std::string& text)
    {
        // Opening the stream truncates the file, so each call replaces the whole configuration.
        std::ofstream(root_->path() / "drives" / "C" / "agent" / "config" / "connector.conf") << text;
    }
    // \\server\share as a folder under unc/, accepting the accounts listed ("" for nobody).
    std::filesystem::path addShare(const std::string& server, const std::string& share, const std::string& users)
    {
        std::filesystem::path folder = root_->path() / "unc" / server / share;
        std::filesystem::create_directories(folder);
        std::filesystem::create_directories(root_->path() / "network" / "shares" / server);
        // Without users no conf file is written: the folder exists, but the share accepts nobody.
        if (!users.empty())
            std::ofstream(root_->path() / "network" / "shares" / server / (share + ".conf"))
                << "users=" << users << "\n";
        return folder;
    }
    void remember(const std::string& lines)
    {
        std::filesystem::create_directories(root_->path() / "network");
        std::ofstream(root_->path() / "network" / "remembered.conf") << lines;
    }
    std::string logText() { return log_->text(); }
    bool logged(const std::string& text) { return logText().find(text) != std::string::npos; }
    size_t countLogged(const std::string& text)
    {
        std::string all = logText();
        size_t count = 0;
        // The search resumes one character after each hit, so overlapping matches count too: "aa"
        // is found twice in "aaa".
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++count;
        return count;
    }

    // Optional so that SetUp and TearDown decide when the root and the log begin and end, and in
    // which order.
    std::optional<core_testing::TempPlatformRoot> root_;
    std::optional<core_testing::LogCapture> log_;
    int savedLevel_ = LogLevel::INFO;
};

} // namespace das_testing

#include "hostagents/zurozira/core/talvoro_logger.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/tests/log_test_support.h"

#include <gtest/gtest.h>

namespace {

using namespace logtest;

class LogConfigWatchTest : public LoggerTest {
protected:
    fs::path configFile() const { return configFolder() / "connector.conf"; }

    void writeConfig(const std::string& content)
    {
        ASSERT_EQ(platform::writeFileAtomically(configFile().string(), content), 0);
    }

    void startWatch() { logger_->watchConfigFile(configDirectory(), "LogCount", "LogSize", "LogPermissions"); }

    size_t occurrences(const std::string& text)
    {
        std::string all = streamText();
        size_t count = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++count;
        return count;
    }

    bool waitForText(const std::string& text)
    {
        return waitFor([&] { return streamText().find(text) != std::string::npos; });
    }
};

TEST_F(LogConfigWatchTest, LevelsApplyAtOnceAndFollowTheFile)
{
    writeConfig("# agent settings\nPort=5106\nLog.Generic=trace\nLog.Csv = Error\n");
    startWatch();
    ASSERT_TRUE(waitFor([&] { return logger_->threshold(LogChannel::CSV) == LogLevel::ERROR; }));
    EXPECT_EQ(logger_->threshold(LogChannel::GENERIC), LogLevel::TRACE);
    // A threshold is stored before its change is reported.
    EXPECT_TRUE(waitForText("LOG-INFO  ["));
    EXPECT_TRUE(waitForText("Log level for GENERIC changed from DEBUG to TRACE"));
    EXPECT_TRUE(waitForText("Log level for CSV changed from INFO to ERROR"));

    // Changed while running: no restart needed.
    writeConfig("Log.Generic=WARN\nLog.Csv = Error\n");
    ASSERT_TRUE(waitFor([&] { return logger_->threshold(LogChannel::GENERIC) == LogLevel::WARN; }));

    // A key taken out of the file returns its channel to the default.
    writeConfig("Log.Csv = Error\n");
    ASSERT_TRUE(waitFor([&] { return logger_->threshold(LogChannel::GENERIC) == LogLevel::DEBUG; }));
    EXPECT_EQ(logger_->threshold(LogChannel::CSV), LogLevel::ERROR);
}

TEST_F(LogConfigWatchTest, InvalidLevelFallsBackAndWarnsOncePerValue)
{
    const std::string warning = "Config file has an invalid value of '3' for log setting Log.Generic";
    writeConfig("Log.Generic=trace\n");
    startWatch();
    ASSERT_TRUE(waitFor([&] { return logger_->threshold(LogChannel::GENERIC) == LogLevel::TRACE; }));

    writeConfig("Log.Generic=3\n");
    ASSERT_TRUE(waitForText(warning));
    EXPECT_TRUE(waitFor([&] { return logger_->threshold(LogChannel::GENERIC) == LogLevel::DEBUG; }));
    EXPECT_NE(streamText().find("LOG-WARN  ["), std::string::npos);

    // Saved again unchanged, then with another setting changed: still one warning.
    writeConfig("Log.Generic=3\n");
    writeConfig("Log.Generic=3\nLogCount=7\n");
    ASSERT_TRUE(waitFor([&] { return logger_->logCount() == 7; }));
    EXPECT_EQ(occurrences(warning), 1u);

    // A different invalid value warns again; PASS is no configuration value.
    writeConfig("Log.Generic=PASS\nLogCount=7\n");
    ASSERT_TRUE(waitForText("invalid value of 'PASS' for log setting Log.Generic"));
}

TEST_F(LogConfigWatchTest, RotationSettings)
{
    ASSERT_EQ(logger_->openLog(logDirectory(), "ZurOzira.log", 20, 25 * 1048576, 0644), 0);
    writeConfig("  logcount = 5\nLogSize=100\nLogPermissions=600\n");
    startWatch();
    ASSERT_TRUE(waitFor([&] { return logger_->filePermissions() == 0600; }));
    EXPECT_TRUE(waitFor([&] { return logger_->logCount() == 5 && logger_->rotateSize() == 104857600; }));
    // The mode reaches the live file through the rotation thread.
    EXPECT_TRUE(waitFor([&] { return modeOf(logFile()) == 0600; }));
    std::string log = readFile(logFile());
    EXPECT_NE(log.find("] Configuration changed to keep 5 logs\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] Configuration changed to rotate logs at 100 MB\r\n"), std::string::npos);
    EXPECT_NE(log.find("] Configuration changed to set log file permissions from 0644 to 0600\r\n"), std::string::npos);

    // Unreadable numbers change nothing.
    writeConfig("LogCount=many\nLogSize=abc\nLogPermissions=9\nLog.Generic=error\n");
    ASSERT_TRUE(waitFor([&] { return logger_->threshold(LogChannel::GENERIC) == LogLevel::ERROR; }));
    EXPECT_EQ(logger_->logCount(), 5);
    EXPECT_EQ(logger_->rotateSize(), 104857600);
    EXPECT_EQ(logger_->filePermissions(), 0600);

    // Numbers read like the C library reads them: leading blanks, then digits up to the first other character.
    writeConfig("LogCount= 12abc\nLogSize=-5\nLogPermissions=0640x\n");
    ASSERT_TRUE(waitFor([&] { return logger_->logCount() == 12; }));
    EXPECT_TRUE(waitFor([&] { return logger_->filePermissions() == 0640; }));
    EXPECT_EQ(logger_->rotateSize(), 104857600);
}

TEST_F(LogConfigWatchTest, MissingFileIsReadOnceItAppears)
{
    startWatch();
    ASSERT_TRUE(
        waitForText("Config file C:\\Agent\\config\\connector.conf does not exist but will be read when available"));
    writeConfig("Log.Pool=trace2\n");
    ASSERT_TRUE(waitFor([&] { return logger_->threshold(LogChannel::POOL) == LogLevel::TRACE2; }));
    // Other files of the folder do not matter.
    std::ofstream(configFolder() / "other.conf") << "Log.Pool=error\n";
    writeConfig("Log.Pool=trace3\n");
    ASSERT_TRUE(waitFor([&] { return logger_->threshold(LogChannel::POOL) == LogLevel::TRACE3; }));
    EXPECT_EQ(occurrences("does not exist"), 1u);

    // Each disappearance is reported once, and the settings in force stay.
    fs::remove(configFile());
    ASSERT_TRUE(waitFor([&] { return occurrences("does not exist") == 2u; }));
    EXPECT_EQ(logger_->threshold(LogChannel::POOL), LogLevel::TRACE3);
}

// The watch reads the file as the configuration store does: the first line of a key counts, comments may be
// indented, and a CR before the LF is no part of the value.
TEST_F(LogConfigWatchTest, ReadsTheFileAsTheStoreDoes)
{
    writeConfig("  # Log.Csv=trace\r\nLogCount=6\r\nlog.generic = error\r\nLog.Generic=trace\r\nLogCount=9\r\n");
    startWatch();
    ASSERT_TRUE(waitFor([&] { return logger_->logCount() == 6; }));
    EXPECT_TRUE(waitFor([&] { return logger_->threshold(LogChannel::GENERIC) == LogLevel::ERROR; }));
    EXPECT_EQ(logger_->threshold(LogChannel::CSV), LogLevel::INFO);

    ConnectorConfig store;
    store.setConfigDirectory("C:\\Agent\\config");
    EXPECT_EQ(store.getValue(kConfigLogCount), "6");
}

TEST_F(LogConfigWatchTest, SecondStartIsIgnored)
{
    writeConfig("Log.Bitmap=warn\n");
    startWatch();
    startWatch();
    ASSERT_TRUE(waitForText("Log level for BITMAP changed from INFO to WARN"));
    logger_->stopConfigWatch();
    EXPECT_EQ(occurrences("Log level for BITMAP changed"), 1u);
}

} // namespace

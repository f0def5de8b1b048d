/*
 * Checks what a RuxLogger writes to its two destinations: XML job status records on the attached
 * sockets, and plain lines forwarded to the agent log. The fixture attaches one end of a socket
 * pair as an output and reads the records back from the other, while streamText() gives the
 * forwarded lines. Level threshold, job name, progress and the list of outputs are state of the
 * logger that shapes later records, so the order of calls within a test matters.
 */
#include "hostagents/zurozira/session/rux_logger.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/tests/log_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace logtest;

class RuxLoggerTest : public LoggerTest {
protected:
    void SetUp() override
    {
        LoggerTest::SetUp();
        // End 0 serves as the logger's output and end 1 is read by the test. End 1 is made
        // non-blocking so that received() returns when nothing is left instead of hanging.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets_), 0);
        ::fcntl(sockets_[1], F_SETFL, O_NONBLOCK);
    }
    void TearDown() override
    {
        ::close(sockets_[0]);
        ::close(sockets_[1]);
        ::unsetenv("RUX_LOG_LEVEL");
        LoggerTest::TearDown();
    }

    // Everything that arrived at the far end of the output so far.
    std::string received()
    {
        std::string text;
        char buffer[4096];
        ssize_t n;
        // With the socket drained, read gives -1 and the loop ends. The bytes are consumed, so a
        // later call returns just what arrived since.
        while ((n = ::read(sockets_[1], buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(n));
        return text;
    }

    RuxLogger rux_;
    // Stays -1 if socketpair fails; TearDown still runs then, and closing -1 merely returns an
    // error.
    int sockets_[2] = {-1, -1};
};

TEST_F(RuxLoggerTest, ThresholdAndForwardedLevels)
{
    // The default threshold is 9, so of the four messages below just the one at level 4 is held
    // back.
    EXPECT_EQ(rux_.threshold(), 9);
    rux_.log(4, "too detailed");
    rux_.log(9, "plain info");
    rux_.log(10, "a warning");
    rux_.log(12, "panic");
    std::string text = streamText();
    EXPECT_EQ(text.find("too detailed"), std::string::npos);
    EXPECT_NE(text.find("GEN-INFO  ["), std::string::npos);
    EXPECT_NE(text.find("] plain info\n"), std::string::npos);
    EXPECT_NE(text.find("GEN-WARN  ["), std::string::npos);
    EXPECT_NE(text.find("] a warning\n"), std::string::npos);
    EXPECT_NE(text.find("GEN-ERROR ["), std::string::npos);

    struct Case {
        // Levels 3 and 13 map to 5, the same as 9, and 11 and 12 share 7.
        int level, forwarded;
    } cases[] = {{1, 1}, {2, 2}, {3, 5}, {4, 4}, {8, 4}, {9, 5}, {10, 6}, {11, 7}, {12, 7}, {13, 5}};
    for (const Case& c : cases)
        EXPECT_EQ(RuxLogger::forwardedLevel(c.level), c.forwarded) << c.level;
}

TEST_F(RuxLoggerTest, RecordsGoToTextOutputsAndStripSpecials)
{
    rux_.addOutput(sockets_[0], 0);
    // The record loses the characters <, > and &, which turns "<b>&amp;" into "bamp;". In the next
    // message the carriage return is dropped and the line feed becomes &#10;. A record at level 9
    // carries no loglevel attribute, one at level 10 does.
    rux_.log(9, "<b>&amp;");
    rux_.log(10, "careful\r\nnow");
    std::string text = received();
    // An empty job name is left out like every empty attribute.
    EXPECT_EQ(text, "<jobstatus message=\"bamp;\" progress=\"0\"/>\n"
                    "<jobstatus loglevel=\"WARN\" message=\"careful&#10;now\" progress=\"0\"/>\n")
        << text;
    // The forwarded line keeps the message as given.
    EXPECT_NE(streamText().find("] <b>&amp;\n"), std::string::npos);
}

TEST_F(RuxLoggerTest, EmptyMessageNeedsDetails)
{
    rux_.addOutput(sockets_[0], 0);
    // Without a message or details, neither a record nor a forwarded line is written.
    rux_.log(9, "");
    EXPECT_EQ(received(), "");
    EXPECT_EQ(streamText(), "");

    XmlCommand holder("holder");
    auto* details = new XmlCommand("volume");
    details->setAttribute("name", "C:");
    holder.addChild(new XmlCommand("sibling"));
    // Added last but expected as firstChild below: addChild puts new elements in front. Logging
    // nests this element in the record's details for a while, so the test checks that both its
    // place in the holder and its link to the sibling survive.
    holder.addChild(details);
    rux_.setName("job-1");
    rux_.log(9, "", details);
    std::string text = received();
    EXPECT_EQ(text, "<jobstatus job=\"job-1\" progress=\"0\"><details><volume name=\"C:\"/></details></jobstatus>\n")
        << text;
    // The caller's element is back where it was, with its sibling.
    ASSERT_EQ(holder.firstChild, details);
    ASSERT_NE(details->nextSibling, nullptr);
    EXPECT_EQ(details->nextSibling->name, "sibling");
    // An empty INFO line is forwarded.
    EXPECT_NE(streamText().find("GEN-INFO  ["), std::string::npos);
}

TEST_F(RuxLoggerTest, FramedOutputsGetTheHeader)
{
    rux_.addOutput(sockets_[0], 1);
    rux_.log(9, "x");
    std::string text = received();
    std::string body = "<jobstatus message=\"x\" progress=\"0\"/>\n";
    // The second argument 1 to addOutput asks for framing: 16 header bytes come before the body.
    // The body here is 38 bytes, so 54 arrive in total and the header's last byte is 38.
    ASSERT_EQ(text.size(), 16 + body.size());
    EXPECT_EQ(static_cast<unsigned char>(text[0]), 0x4A);
    // Without the cast, a signed char would make this byte negative and the comparison would fail.
    EXPECT_EQ(static_cast<unsigned char>(text[1]), 0xC7);
    EXPECT_EQ(static_cast<unsigned char>(text[2]), 0x1F);
    EXPECT_EQ(static_cast<unsigned char>(text[3]), 0x10);
    EXPECT_EQ(static_cast<unsigned char>(text[15]), body.size());
    EXPECT_EQ(text.substr(16), body);
}

TEST_F(RuxLoggerTest, FailedOutputIsDroppedAndOthersGoOn)
{
    int dead[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, dead), 0);
    ::close(dead[1]);
    // The dead output is added first, so its failed write comes up while a good output is still
    // waiting in the list. SIGPIPE is ignored because its default action on such a write would end
    // the test process.
    rux_.addOutput(dead[0], 0);
    rux_.addOutput(sockets_[0], 0);
    ::signal(SIGPIPE, SIG_IGN);
    rux_.log(9, "first");
    EXPECT_EQ(rux_.outputCount(), 1u);
    rux_.log(9, "second");
    EXPECT_NE(received().find("second"), std::string::npos);
    rux_.removeOutput(sockets_[0]);
    EXPECT_EQ(rux_.outputCount(), 0u);
    ::close(dead[0]);
}

TEST_F(RuxLoggerTest, OpenReadsTheLevelFromTheEnvironment)
{
    ::setenv("RUX_LOG_LEVEL", "wArNiNg", 1);
    rux_.open("sink", "job");
    EXPECT_EQ(rux_.threshold(), 10);
    ::setenv("RUX_LOG_LEVEL", "debug", 1);
    rux_.open("sink", "job");
    EXPECT_EQ(rux_.threshold(), 4);
    ::setenv("RUX_LOG_LEVEL", "verbose", 1);
    rux_.open("sink", "job");
    // An unknown word gives 9 rather than leaving the 4 set by the previous open().
    EXPECT_EQ(rux_.threshold(), 9);
    EXPECT_STREQ(RuxLogger::levelName(4), "DEBUG1");
    EXPECT_STREQ(RuxLogger::levelName(10), "WARN");
    EXPECT_STREQ(RuxLogger::levelName(3), "");
}

TEST_F(RuxLoggerTest, ProgressStopsAtOneHundred)
{
    rux_.setProgress(70, false);
    // With true the value is added, with false it replaces the old one: 70 + 50 would be 120 and
    // is capped at 100.
    rux_.setProgress(50, true);
    EXPECT_EQ(rux_.progress(), 100);
    // Guards against overflow: in 16 bits, 100 + 65535 would wrap to 99 and slip under the cap.
    rux_.setProgress(65535, true);
    EXPECT_EQ(rux_.progress(), 100);
    rux_.setProgress(30, false);
    EXPECT_EQ(rux_.progress(), 30);
}

TEST_F(RuxLoggerTest, NothingIsForwardedWhileTheAgentLogIsClosed)
{
    // Closing the agent log stops the forwarded line but not the record to the socket.
    logger_->closeLog();
    rux_.addOutput(sockets_[0], 0);
    rux_.log(10, "record only");
    EXPECT_NE(received().find("record only"), std::string::npos);
    EXPECT_EQ(streamText(), "");
    // After reset() the socket gets nothing more. The earlier received() already emptied it, so
    // the check below concerns this last message alone.
    rux_.reset();
    rux_.log(10, "disabled");
    EXPECT_EQ(received(), "");
}

TEST_F(RuxLoggerTest, LogfCutsAt1023Characters)
{
    rux_.addOutput(sockets_[0], 0);
    rux_.logf(9, "%s", std::string(2000, 'q'));
    std::string text = received();
    // The closing quote right after the 1023rd q shows that the cut is exact and the record is
    // still completed.
    EXPECT_NE(text.find("message=\"" + std::string(1023, 'q') + "\""), std::string::npos);
    EXPECT_EQ(RuxLogger::instance(), RuxLogger::instance());
}

} // namespace

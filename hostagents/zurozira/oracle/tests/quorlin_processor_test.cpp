/*
 * Feeds option strings, name#value pairs joined by a bar, to a QuorlinProcessor and compares what
 * its getters return. Building a processor or calling setOptions only hands over the string;
 * init() reads it, so a test calls init() again after changing the options. Settings stay in the
 * processor between two reads, and two tests pin down which of them a second read replaces.
 * LogCapture holds the log text, which tells a rejected figure from a plain zero.
 */
#include "hostagents/zurozira/oracle/quorlin_processor.h"

#include "hostagents/zurozira/core/testing/log_capture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(QuorlinProcessor, ReadsTheLogOptionsOfAPolicy)
{
    // The flag's value is matched exactly, so "TRUE" and "true " with a blank leave it off, while
    // the type is kept as written. The staging size takes leading digits as GiB and returns bytes:
    // "2GB" reads as 2 and gives 2 << 30 = 2147483648. The largest count that fits is 17179869183,
    // since 2^34 times 2^30 is 2^64.
    struct Case {
        const char* options;
        bool enabled;
        const char* type;
        uint64_t logStagingBytes;
        const char* warning; // a WARN line's fragment, or empty for none
    };
    const Case cases[] = {
        {"quorlin#true|quorlintype#log|logstagingdisksize#50", true, "log", 53687091200ull, ""},
        {"quorlin#TRUE|quorlintype#LOG", false, "LOG", 0, ""},
        {"quorlin#true |quorlintype#db", false, "db", 0, ""},
        {"quorlintype#log|logstagingdisksize#2GB", false, "log", 2ull << 30, ""},
        {"", false, "", 0, ""},
        {"logstagingdisksize#", false, "", 0, ""},
        {"logstagingdisksize#big", false, "", 0, "Option logstagingdisksize"},
        {"logstagingdisksize#x", false, "", 0, "Option logstagingdisksize"},
        {"logstagingdisksize#5", false, "", 5368709120ull, ""},
        {"logstagingdisksize#-3", false, "", 0, "Option logstagingdisksize"},
        {"logstagingdisksize#99999999999999999999", false, "", 0, "Option logstagingdisksize"},
        // Fits in 64 bits as a count, not once made bytes.
        {"logstagingdisksize#17179869184", false, "", 0, "Option logstagingdisksize"},
        {"logstagingdisksize#17179869183", false, "", 17179869183ull << 30, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        // A capture per case keeps one case's WARN line out of the next case's text.
        core_testing::LogCapture log;
        QuorlinProcessor processor(c.options);
        EXPECT_FALSE(processor.isEnabled()); // nothing is read before initialize
        processor.init();
        EXPECT_EQ(processor.isEnabled(), c.enabled);
        EXPECT_EQ(processor.getLogType(), c.type);
        EXPECT_EQ(processor.getLogStagingDiskSize(), c.logStagingBytes);
        if (*c.warning)
            EXPECT_NE(log.text().find(c.warning), std::string::npos) << log.text();
        else
            EXPECT_EQ(log.text().find("WARN"), std::string::npos) << log.text();
    }
}

TEST(QuorlinProcessor, SecondReadKeepsWhatTheNewOptionsDoNotName)
{
    core_testing::LogCapture log;
    // These values differ from what the second read names, so a kept setting can be told from a
    // replaced one. Two days become 2 * 1440 = 2880 minutes.
    QuorlinProcessor processor("quorlin#true|quorlintype#db|daronly#true|logalterloc#G:\\alt|logsizebuffer#5|"
                               "logresizepercent#20|changerate#3|logbackupretention#9|logpurgeretention#2|"
                               "logpurgeretentunit#day");
    processor.init();
    EXPECT_TRUE(processor.isEnabled());
    EXPECT_TRUE(processor.isDarOnly());
    EXPECT_EQ(processor.getLogAlterLocation(), "G:\\alt");
    EXPECT_TRUE(processor.useAlternateLocation());
    EXPECT_EQ(processor.getLogPurgeRetention(), 2880);
    EXPECT_EQ(processor.getLogSizeBuffer(), 5u);
    EXPECT_EQ(processor.getLogResizePercent(), 20u);
    EXPECT_EQ(processor.getChangeRate(), 3u);
    EXPECT_EQ(processor.getLogBackupRetention(), 9u);

    // Figures that are no numbers leave their settings without a line, "-1" is stored modulo 2^64; a staging size
    // ends the alternate location's use; "daronly#false" leaves the flag set.
    processor.setOptions("quorlintype#log|logstagingdisksize#4|logalterloc#H:\\alt|logsizebuffer#many|"
                         "changerate#7x|logbackupretention#-1|daronly#false|logpurgeretention#3|logpurgeretentunit#hour");
    // Reads over the first settings: quorlin is not named and stays true. "7x" is refused whole,
    // unlike a staging size such as "2GB", so the change rate stays 3.
    processor.init();
    EXPECT_TRUE(processor.isEnabled());
    EXPECT_TRUE(processor.isDarOnly());
    EXPECT_EQ(processor.getLogType(), "log");
    EXPECT_EQ(processor.getLogStagingDiskSize(), 4ull << 30);
    EXPECT_FALSE(processor.useAlternateLocation());
    EXPECT_EQ(processor.getLogPurgeRetention(), 180);
    EXPECT_EQ(processor.getLogSizeBuffer(), 5u);
    EXPECT_EQ(processor.getChangeRate(), 3u);
    EXPECT_EQ(processor.getLogBackupRetention(), 18446744073709551615ull);
    EXPECT_EQ(log.text(), "");
}

TEST(QuorlinProcessor, AlternateLocationIsUsedOnlyWithoutAStagingSize)
{
    // The location counts when it is not empty and the staging size is zero; a size of 0 is the
    // same as none named.
    struct Case {
        const char* options;
        bool used;
    };
    const Case cases[] = {
        {"logalterloc#G:\\alt|logstagingdisksize#0", true},
        {"logalterloc#G:\\alt", true},
        {"logalterloc#G:\\alt|logstagingdisksize#3", false},
        {"logalterloc#|logstagingdisksize#0", false},
    };
    for (const Case& c : cases) {
        QuorlinProcessor processor(c.options);
        processor.init();
        EXPECT_EQ(processor.useAlternateLocation(), c.used) << c.options;
    }
}

TEST(QuorlinProcessor, ALaterStagingSizeThatIsNoCountReadsZero)
{
    QuorlinProcessor processor("logstagingdisksize#5");
    processor.init();
    // A bad staging size resets the earlier 5 to zero, whereas a bad buffer size or change rate
    // keeps its old value.
    processor.setOptions("logstagingdisksize#x");
    processor.init();
    EXPECT_EQ(processor.getLogStagingDiskSize(), 0u);
}

TEST(QuorlinProcessor, RetainMinutesNeedBothOptionsAndFitTheirType)
{
    // Only the exact unit "day" multiplies by 1440; "DAY" and "days" count as hours, by 60.
    // Without a unit the result is 0. The upper bound is that of int32_t: 1491308 * 1440 =
    // 2147483520 fits below 2147483647, one day more does not.
    struct Case {
        const char* options;
        int32_t minutes;
    };
    const Case cases[] = {
        {"logpurgeretention#2|logpurgeretentunit#day", 2880},
        {"logpurgeretention#2|logpurgeretentunit#hour", 120},
        {"logpurgeretention#2|logpurgeretentunit#DAY", 120},
        {"logpurgeretention#2", 0},
        {"logpurgeretentunit#day", 0},
        {"logpurgeretention#2|logpurgeretentunit#days", 120},
        {"logpurgeretention#x|logpurgeretentunit#day", 0},
        {"logpurgeretention# 3h|logpurgeretentunit#hour", 180},
        {"logpurgeretention#-1|logpurgeretentunit#hour", -60},
        {"logpurgeretention#1491309|logpurgeretentunit#day", 0}, // past 2^31 minutes: kept, with a WARN
        {"logpurgeretention#99999999999999999999|logpurgeretentunit#hour", 0},
        {"logpurgeretention#1491308|logpurgeretentunit#day", 2147483520},
    };
    for (const Case& c : cases) {
        QuorlinProcessor processor(c.options);
        processor.init();
        EXPECT_EQ(processor.getLogPurgeRetention(), c.minutes) << c.options;
    }
    // Never initialized, so the 2 is the default the processor is built with.
    QuorlinProcessor fresh("");
    EXPECT_EQ(fresh.getLogSizeBuffer(), 2u);
}

} // namespace

#include "hostagents/zurozira/oracle/quorlin_processor.h"

#include "hostagents/zurozira/core/testing/log_capture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(QuorlinProcessor, ReadsTheLogOptionsOfAPolicy)
{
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
        {"logstagingdisksize#-3", false, "", 0, "Option logstagingdisksize"},
        {"logstagingdisksize#99999999999999999999", false, "", 0, "Option logstagingdisksize"},
        // Fits in 64 bits as a count, not once made bytes.
        {"logstagingdisksize#17179869184", false, "", 0, "Option logstagingdisksize"},
        {"logstagingdisksize#17179869183", false, "", 17179869183ull << 30, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        core_testing::LogCapture log;
        QuorlinProcessor processor(c.options);
        EXPECT_FALSE(processor.isEnabled()); // nothing is read before initialize
        processor.initialize();
        EXPECT_EQ(processor.isEnabled(), c.enabled);
        EXPECT_EQ(processor.getType(), c.type);
        EXPECT_EQ(processor.getLogStagingDiskSize(), c.logStagingBytes);
        if (*c.warning)
            EXPECT_NE(log.text().find(c.warning), std::string::npos) << log.text();
        else
            EXPECT_EQ(log.text().find("WARN"), std::string::npos) << log.text();
    }
}

} // namespace

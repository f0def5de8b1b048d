/*
 * Checks the arithmetic on extent lists and the way such lists are written to the log. The
 * arithmetic tests walk tables of inputs and expected lists. The log tests share a fixture that
 * sets the levels of two logger channels and puts them back, and they read the output through a
 * capture created inside each test.
 */
#include "hostagents/velmor/src/extents.h"

#include "hostagents/velmor/src/changed_blocks.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/core/testing/log_capture.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

// gtest finds this by argument-dependent lookup when a comparison fails, so it stands in the
// global namespace and not in the unnamed one below.
void PrintTo(const Extent& extent, std::ostream* out) { *out << extentText(extent); }

namespace {

TEST(ExtentsTest, IntersectionKeepsExactlyTheBytesInBothLists)
{
    struct Case {
        const char* what;
        ExtentList a, b, both;
    };
    // An extent is a start and a length. In "one spans several", {15, 40} covers bytes 15 to 54:
    // it cuts {10, 10} down to {15, 5}, takes {30, 10} whole and cuts {50, 10} down to {50, 5}.
    const Case cases[] = {
        {"overlap", {{0, 100}}, {{50, 100}}, {{50, 50}}},
        {"two inside one", {{0, 100}}, {{10, 10}, {30, 10}}, {{10, 10}, {30, 10}}},
        {"disjoint", {{0, 10}, {100, 10}}, {{20, 10}, {200, 10}}, {}},
        {"one spans several", {{10, 10}, {30, 10}, {50, 10}}, {{15, 40}}, {{15, 5}, {30, 10}, {50, 5}}},
        {"b starts first", {{100, 50}}, {{0, 120}, {140, 100}}, {{100, 20}, {140, 10}}},
        {"touching is not sharing", {{0, 10}}, {{10, 10}}, {}},
        {"empty side", {}, {{0, 10}}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(intersectExtents(c.a, c.b), c.both) << c.what;
        EXPECT_EQ(intersectExtents(c.b, c.a), c.both) << c.what << " (swapped)";
    }
}

TEST(ExtentsTest, NormalisationSortsAndMergesOverlappingTouchingAndSameStartExtents)
{
    struct Case {
        ExtentList in, out;
    };
    // In the first case {0, 50} touches {50, 50} and gives {0, 100}; that touches {100, 20}, the
    // longer of the two extents starting at 100, and gives {0, 120}.
    const Case cases[] = {
        {{{100, 10}, {0, 50}, {50, 50}, {100, 20}}, {{0, 120}}},
        {{{30, 5}, {10, 5}}, {{10, 5}, {30, 5}}},
        {{{0, 100}, {10, 10}, {50, 100}}, {{0, 150}}}, // contained, then overlapping
        {{{5, 3}, {5, 1}}, {{5, 3}}},
        {{{7, 1}}, {{7, 1}}},
        {{}, {}},
    };
    for (Case c : cases) {
        ExtentList list = c.in;
        normalizeExtents(list);
        EXPECT_EQ(list, c.out);
    }
}

class ExtentLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TalvoroLogger* logger = TalvoroLogger::instance();
        // The thresholds belong to the one logger instance and would outlast the test, so they are
        // read before being changed.
        generic_ = logger->threshold(LogChannel::GENERIC);
        velmor_ = logger->threshold(LogChannel::VELMOR);
        logger->setLevel(LogChannel::GENERIC, LogLevel::INFO, true);
        logger->setLevel(LogChannel::VELMOR, LogLevel::INFO, true);
    }
    void TearDown() override
    {
        TalvoroLogger::instance()->setLevel(LogChannel::GENERIC, generic_, true);
        TalvoroLogger::instance()->setLevel(LogChannel::VELMOR, velmor_, true);
    }

    // The lines written, each without the logger's prefix (the text from the marker on).
    static std::vector<std::string> linesFrom(const std::string& text, const std::string& marker)
    {
        std::vector<std::string> lines;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            size_t at = line.find(marker);
            if (at != std::string::npos)
                lines.push_back(line.substr(at));
        }
        return lines;
    }

    int generic_ = 0;
    int velmor_ = 0;
};

TEST_F(ExtentLogTest, DumpWritesSixExtentsPerLineAndNothingForAnEmptyList)
{
    core_testing::LogCapture capture;
    ExtentList seven;
    // Seven is one more than a line holds, so the last extent must wrap.
    for (uint64_t i = 0; i < 7; ++i)
        seven.push_back({i * 1048576, 65536});
    dumpExtents(seven, 3);
    dumpExtents({}, 3);
    std::vector<std::string> lines = linesFrom(capture.text(), "    {");
    // The count covers both dumps: two lines from the seven extents and none from the empty list.
    ASSERT_EQ(lines.size(), 2u) << capture.text();
    EXPECT_EQ(lines[0], "    {0, 65536} {1048576, 65536} {2097152, 65536} {3145728, 65536} {4194304, 65536} "
                        "{5242880, 65536}");
    EXPECT_EQ(lines[1], "    {6291456, 65536}");
}

TEST_F(ExtentLogTest, ChangedExtentsAreDumpedOnlyForExtentKind)
{
    core_testing::LogCapture capture;
    ChangedBlocks bitmapKind;
    bitmapKind.kind = ChangedBlocks::Bitmap;
    dumpChangedExtents(bitmapKind);
    // This has to be checked before the second dump, which writes the same words into the same
    // capture.
    EXPECT_EQ(capture.text().find("changed extents"), std::string::npos);

    ChangedBlocks extents;
    extents.kind = ChangedBlocks::Extents;
    extents.extents = {{4096, 8192}};
    dumpChangedExtents(extents);
    std::string text = capture.text();
    size_t begin = text.find("=== begin changed extents ===");
    size_t extent = text.find("   {4096, 8192}");
    size_t end = text.find("=== end changed extents ===");
    ASSERT_NE(begin, std::string::npos) << text;
    EXPECT_LT(begin, extent);
    EXPECT_LT(extent, end);
    // npos is the largest size_t, so a missing end marker would pass the comparison above; only
    // this check catches it.
    EXPECT_NE(end, std::string::npos);
}

} // namespace

/*
 * Drives the work item that brings an existing target into line with its source without copying
 * the content: setting the length, emptying the target after a skipped read error, clearing a
 * recorded verify failure, and failing on files that are no virtual disks. Each test writes both
 * files, gets the item's data from makeData, changes the fields that steer the case and executes
 * the item. Results are read from the files, the shared options and the captured log.
 */
#include "hostagents/velmor/src/update_metadata_work_item.h"

#include "hostagents/velmor/src/testing/work_item_file_fixture.h"
#include "hostagents/velmor/win/vl_exc.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

using UpdateMetadataWorkItemTest = velmor_testing::WorkItemFileTest;

// Counts overlapping matches too, since the search goes on one character after each hit: "aa" is
// found twice in "aaa".
size_t countOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST_F(UpdateMetadataWorkItemTest, SetsTheLengthAndCountsTheUpdate)
{
    makeFile("source", "0123456789");
    makeFile("target", "0123456789 and a stale tail");
    auto data = makeData("source", "target");
    UpdateMetadataWorkItem(data).execute();
    // The target had 27 bytes; the tail beyond the source's 10 is cut off.
    EXPECT_EQ(fs::file_size(hostFile("target")), 10u);
    EXPECT_EQ(options->statistics.metadataUpdatedFiles.load(), 1u);
    EXPECT_EQ(log.text().find("SkippedFile:"), std::string::npos);
}

TEST_F(UpdateMetadataWorkItemTest, ASkippedReadErrorEmptiesTheTargetAndNamesTheFile)
{
    struct Case {
        int32_t error;
        const char* reason;
    };
    // Every skipped read error is reported, not only a corrupt file system: a file emptied after a lock violation
    // is no success either.
    const Case cases[] = {{1392, "[ERROR_FILE_CORRUPT]"}, {33, "[ERROR_LOCK_VIOLATION]"}};
    makeFile("source", "0123456789");
    for (const Case& c : cases) {
        makeFile("target", "0123456789");
        auto data = makeData("source", "target");
        data->firstReadError = c.error;
        // The log runs on over both cases, so each one compares with the count before it: 0
        // becomes 1, then 1 becomes 2.
        size_t before = countOf(log.text(), "SkippedFile:");
        UpdateMetadataWorkItem(data).execute();
        EXPECT_EQ(fs::file_size(hostFile("target")), 0u) << c.error;
        std::string text = log.text();
        // The tab ends the path in the log line, so a longer name that starts the same way would
        // not match.
        EXPECT_EQ(countOf(text, "SkippedFile: C:\\data\\source\t"), before + 1) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    }
}

TEST_F(UpdateMetadataWorkItemTest, ARecopiedLowSplashFileLeavesTheVerifyFailureSet)
{
    makeFile("source", "data");
    makeFile("target", "data");
    options->rctIds = "rct-ids";
    options->dataDirectory = L"C:\\data\\talvoro";
    fs::create_directories(hostFile("talvoro"));
    // Recorded under the source's path, not the target's. The set is empty at the end only if the
    // item removes the entry under that same path.
    options->addVerifyFailure(dataPath("source"));
    auto data = makeData("source", "target");
    data->copyMethod = 1;
    UpdateMetadataWorkItem(data).execute();
    EXPECT_TRUE(options->verifyFailureSet().empty());
}

TEST_F(UpdateMetadataWorkItemTest, AVirtualDiskUpdateOfFilesThatAreNoVirtualDisksFails)
{
    makeFile("source", "data");
    makeFile("target", "data");
    auto data = makeData("source", "target");
    data->useAlternatePaths = true;
    // Caught by hand rather than with EXPECT_THROW because the message is checked as well; an
    // exception of another type still fails the test.
    try {
        UpdateMetadataWorkItem(data).execute();
        ADD_FAILURE() << "no allocation can be compared";
    } catch (const VL_Exc& failure) {
        EXPECT_NE(std::string(failure.what()).find("loadAllocatedExtents failed for "), std::string::npos)
            << failure.what();
    }
    // The flag is cleared although execute ended with an exception, so the shared data does not
    // stay switched to the alternate paths.
    EXPECT_FALSE(data->useAlternatePaths);
}

} // namespace

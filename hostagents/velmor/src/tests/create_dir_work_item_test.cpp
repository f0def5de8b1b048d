/*
 * Runs the create-directory item for a free name, a name held by a file and a path whose parent is
 * missing. The two failing cases install a fake clock before execute(), so that the item's retry
 * pauses are recorded and can be compared, which shows which errors are retried.
 */
#include "hostagents/velmor/src/create_dir_work_item.h"

#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/velmor/src/testing/work_item_file_fixture.h"
#include "hostagents/velmor/win/vl_exc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

using CreateDirWorkItemTest = velmor_testing::WorkItemFileTest;

TEST_F(CreateDirWorkItemTest, CreatesTheDirectory)
{
    fs::create_directories(hostFile("source"));
    CreateDirWorkItem item(makeData("source", "made"));
    item.execute();
    EXPECT_TRUE(fs::is_directory(hostFile("made")));
    EXPECT_EQ(options->statistics.createdDirectories.load(), 1u);
    EXPECT_TRUE(logHas("Created directory C:\\data\\made")) << log.text();
}

TEST_F(CreateDirWorkItemTest, ANameStillPresentAfterThirtyRetriesFails)
{
    platform::testing::FakeClock clock;
    fs::create_directories(hostFile("source"));
    makeFile("taken", "a file holds the name");
    CreateDirWorkItem item(makeData("source", "taken"));
    try {
        item.execute();
        ADD_FAILURE() << "the directory was made";
    } catch (const VL_Exc& e) {
        EXPECT_EQ(e.getApiName(), "MakeDirectory");
        EXPECT_EQ(e.getErrorCode(), 183);
    }
    // Compares the number and the length of the pauses at once: 30 pauses of 500 ms, which would
    // be 15 seconds on a real clock.
    EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::milliseconds>(30, std::chrono::milliseconds(500)));
    EXPECT_EQ(options->statistics.createdDirectories.load(), 0u);
}

TEST_F(CreateDirWorkItemTest, OtherFailuresAreNotRetried)
{
    platform::testing::FakeClock clock;
    fs::create_directories(hostFile("source"));
    // The parent folder does not exist, so creation fails for another reason than a taken name,
    // and the item must give up without a pause.
    CreateDirWorkItem item(makeData("source", "missing\\made"));
    EXPECT_THROW(item.execute(), VL_Exc);
    EXPECT_TRUE(clock.sleeps().empty());
}

} // namespace

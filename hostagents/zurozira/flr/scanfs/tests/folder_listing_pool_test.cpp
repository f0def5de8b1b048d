#include "hostagents/zurozira/flr/scanfs/folder_listing_pool.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/handle.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/flr/scanfs/testing/one_thread_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool descended(const platform::FindData& data)
{
    return (data.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) &&
           !(data.attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT);
}

class FolderListingPoolTest : public ::testing::Test {
protected:
    // A few folders of many entries each, folders within them, and a folder that lists nothing but "." and "..".
    void SetUp() override
    {
        const fs::path f = root_.path() / "drives/F";
        for (int i = 0; i < 6; ++i) {
            const fs::path big = f / ("big" + std::to_string(i));
            fs::create_directories(big / "sub");
            for (int j = 0; j < 300; ++j)
                std::ofstream(big / ("file" + std::to_string(j))) << j;
            for (int j = 0; j < 40; ++j)
                std::ofstream(big / "sub" / ("leaf" + std::to_string(j))) << j;
        }
        fs::create_directories(f / "empty");
    }
    void TearDown() override { platform::clearFaults(); }

    // The walk of the scanner, through the pool: breadth first, each folder added as its parent's listing names it.
    std::vector<std::wstring> walkedThrough(FolderListingPool& pool)
    {
        std::vector<std::wstring> paths;
        std::deque<std::wstring> folders{L""};
        pool.add(L"F:\\*");
        while (!folders.empty()) {
            const std::wstring folder = folders.front();
            folders.pop_front();
            FolderListingPool::Listing listing = pool.take();
            EXPECT_FALSE(listing.firstFailed);
            EXPECT_EQ(listing.error, 0u);
            largest_ = std::max(largest_, listing.entries.size());
            for (const platform::FindData& data : listing.entries) {
                if (data.name == L"." || data.name == L"..")
                    continue;
                paths.push_back(folder + L"\\" + data.name);
                if (descended(data)) {
                    folders.push_back(paths.back());
                    pool.add(L"F:" + paths.back() + L"\\*");
                }
            }
        }
        EXPECT_TRUE(pool.empty());
        return paths;
    }

    core_testing::TempPlatformRoot root_{"listpool"};
    core_testing::LogCapture log_;
    size_t largest_ = 0;
};

// Folders far larger than the budget: the listings held ahead stay within it but for the one folder the walk waits
// for, which is listed whole however large; the walk still gets every entry once, in the order of one thread's.
TEST_F(FolderListingPoolTest, TheListingsHeldAheadStayWithinTheirBudgetOfEntries)
{
    const std::vector<std::wstring> expected = scanfs_testing::walkedByOneThread(L"F:");
    ASSERT_GT(expected.size(), 6u * 340);
    for (size_t budget : {1, 64}) {
        SCOPED_TRACE(budget);
        largest_ = 0;
        FolderListingPool pool(4, budget);
        EXPECT_EQ(walkedThrough(pool), expected);
        EXPECT_LE(pool.mostHeld(), budget + largest_);
    }
}

// A pool thread that cannot start, or a listing that fails on a pool thread for want of memory, leaves its folders
// to the walk, which lists them itself as one thread would: every entry comes, in order, and the log tells why.
TEST_F(FolderListingPoolTest, NoThreadOrAFailedListingAheadLeavesTheFoldersToTheWalk)
{
    const std::vector<std::wstring> expected = scanfs_testing::walkedByOneThread(L"F:");
    struct Case {
        const char* call;
        unsigned use;
        const char* logged;
    } cases[] = {
        {"CreateThread", 0, "No thread could be started to list folders ahead of the walk"},
        {"CreateThread", 3, "No thread could be started to list folders ahead of the walk"},
        {"FolderListingPool::listAhead", 0, "is listed by the walk itself"},
        {"FolderListingPool::listAhead", 2, "is listed by the walk itself"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.use));
        ASSERT_TRUE(log_.clear());
        platform::clearFaults();
        platform::setFault(c.call, platform::ERROR_NOT_ENOUGH_MEMORY, c.use);
        {
            FolderListingPool pool(4);
            EXPECT_EQ(walkedThrough(pool), expected);
        }
        const std::string log = log_.text();
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
}

} // namespace

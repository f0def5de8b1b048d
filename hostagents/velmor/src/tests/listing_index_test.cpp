#include "hostagents/velmor/src/listing_index.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/velmor/win/testing/platform_root_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const std::wstring kIndex = L"C:\\data\\listing_index";
const std::wstring kRoot = L"C:\\data\\dst";

platform::FindData entry(const std::wstring& name, uint64_t changeTime)
{
    platform::FindData data;
    data.name = name;
    data.attributes = 0x22; // hidden, archive
    data.creationTime = 130000000000000000ull + changeTime;
    data.reparseTag = 0;
    data.alternateName = name.size() > 8 ? L"LONGNA~1" : L"";
    data.statusOnly = true;
    data.stamp.changeTime = changeTime;
    data.stamp.lastWriteTime = 7;
    data.stamp.size = 42;
    data.stamp.blocks = 8;
    data.stamp.mode = 0100644;
    data.stamp.links = 1;
    data.stamp.fileIndex = 1000 + changeTime;
    return data;
}

class ListingIndexTest : public VelmorPlatformRoot {
protected:
    // An index of two folders as a job keeps it.
    void keepTwoFolders()
    {
        platform::FindData unreadable;
        unreadable.name = L"unreadable";
        unreadable.statusError = platform::ERROR_ACCESS_DENIED;
        ListingIndex index;
        index.load(kIndex, kRoot);
        index.record(L"", {entry(L"a long name", 1), entry(L"b", 2), unreadable});
        index.record(L"sub\\dir", {entry(L"c", 3)});
        ASSERT_TRUE(index.save());
    }
    std::string bytes() const
    {
        std::ifstream in(hostFile("listing_index"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    void setBytes(const std::string& text) const
    {
        std::ofstream(hostFile("listing_index"), std::ios::binary | std::ios::trunc) << text;
    }
};

TEST_F(ListingIndexTest, AKeptEntryComesBackWholeOnlyWhileItsStampHoldsStill)
{
    keepTwoFolders();
    ListingIndex index;
    index.load(kIndex, kRoot);
    auto top = index.kept(L"");
    ASSERT_TRUE(top);
    EXPECT_TRUE(top->holds(L"b"));
    EXPECT_FALSE(top->holds(L"unreadable")) << "an entry without its status is never kept";
    EXPECT_FALSE(top->holds(L"c"));
    platform::FindData data;
    ASSERT_TRUE(top->keptAs(L"a long name", entry(L"a long name", 1).stamp, data));
    const platform::FindData expected = entry(L"a long name", 1);
    EXPECT_EQ(data.name, expected.name);
    EXPECT_EQ(data.attributes, expected.attributes);
    EXPECT_EQ(data.creationTime, expected.creationTime);
    EXPECT_EQ(data.alternateName, L"LONGNA~1");
    EXPECT_TRUE(data.statusOnly);
    EXPECT_TRUE(data.stamp.sameChange(expected.stamp));

    platform::FileChangeStamp moved = expected.stamp;
    moved.changeTime += 1;
    EXPECT_FALSE(top->keptAs(L"a long name", moved, data));
    EXPECT_TRUE(index.kept(L"sub\\dir"));
    EXPECT_FALSE(index.kept(L"sub")) << "a folder never listed is listed in full";
}

TEST_F(ListingIndexTest, AnIndexOfAnotherRootOrCutAnywhereIsNone)
{
    keepTwoFolders();
    {
        ListingIndex index;
        index.load(kIndex, L"C:\\data\\other");
        EXPECT_FALSE(index.kept(L""));
    }
    const std::string whole = bytes();
    for (size_t cut : {size_t{0}, size_t{5}, size_t{20}, whole.size() / 2, whole.size() - 1}) {
        SCOPED_TRACE(cut);
        setBytes(whole.substr(0, cut));
        ListingIndex index;
        index.load(kIndex, kRoot);
        EXPECT_FALSE(index.kept(L""));
        EXPECT_FALSE(index.kept(L"sub\\dir"));
    }
    // A count that claims more entries than the file holds.
    std::string lying = whole;
    const size_t countAt = ListingIndex::encodeHeader(kRoot).size() + 4; // after the empty folder name's length
    lying[countAt] = '\x7f';
    setBytes(lying);
    ListingIndex index;
    index.load(kIndex, kRoot);
    EXPECT_FALSE(index.kept(L""));
}

TEST_F(ListingIndexTest, AnUnchangedIndexIsNotWrittenAgain)
{
    keepTwoFolders();
    // The folders recorded in another order are the same listings: nothing is written (the fault would fail it).
    platform::setFault("WriteFileAtomically", platform::ERROR_DISK_FULL);
    ListingIndex same;
    same.load(kIndex, kRoot);
    same.record(L"sub\\dir", {entry(L"c", 3)});
    same.record(L"", {entry(L"a long name", 1), entry(L"b", 2)});
    EXPECT_TRUE(same.save());

    const std::string before = bytes();
    ListingIndex changed;
    changed.load(kIndex, kRoot);
    changed.record(L"", {entry(L"a long name", 1), entry(L"b", 9)});
    EXPECT_FALSE(changed.save());
    EXPECT_EQ(platform::getLastError(), platform::ERROR_DISK_FULL);
    platform::clearFaults();
    EXPECT_EQ(bytes(), before) << "a failed save leaves the previous index whole";

    // A folder that the previous job listed and this one did not is gone from the index too.
    ListingIndex fewer;
    fewer.load(kIndex, kRoot);
    fewer.record(L"", {entry(L"a long name", 1), entry(L"b", 2)});
    EXPECT_TRUE(fewer.save());
    ListingIndex next;
    next.load(kIndex, kRoot);
    EXPECT_TRUE(next.kept(L""));
    EXPECT_FALSE(next.kept(L"sub\\dir")) << "only what the last job listed is kept";
    EXPECT_EQ(std::filesystem::status(hostFile("listing_index")).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// This job's index is written while the walk records its folders, from the first one that changed on: until the
// save the previous index is what a reader finds, and what a killed job began to write is gone at the next load.
TEST_F(ListingIndexTest, ThisJobsIndexReplacesThePreviousOneOnlyAtTheSave)
{
    keepTwoFolders();
    const std::string before = bytes();
    platform::FindData changedEntry = entry(L"b", 9);
    {
        ListingIndex killed;
        killed.load(kIndex, kRoot);
        killed.record(L"sub\\dir", {entry(L"c", 3)});
        killed.record(L"", {entry(L"a long name", 1), changedEntry});
        EXPECT_EQ(bytes(), before);
        // A job killed here leaves its temporary file, as if its process had ended.
        for (const auto& file : std::filesystem::directory_iterator(hostFile("")))
            if (file.path().filename().string().rfind("listing_index.tmp.", 0) == 0)
                std::filesystem::rename(file.path(), hostFile("listing_index.tmp.999999999.1"));
    }
    ListingIndex index;
    index.load(kIndex, kRoot);
    EXPECT_FALSE(std::filesystem::exists(hostFile("listing_index.tmp.999999999.1")));
    platform::FindData data;
    auto top = index.kept(L"");
    ASSERT_TRUE(top);
    EXPECT_TRUE(top->keptAs(L"b", entry(L"b", 2).stamp, data)) << "the previous index still holds";
    EXPECT_FALSE(top->keptAs(L"b", changedEntry.stamp, data));

    // Folders recorded unchanged before the first change are written too, and the change lands at the save.
    index.record(L"sub\\dir", {entry(L"c", 3)});
    index.record(L"", {entry(L"a long name", 1), changedEntry});
    ASSERT_TRUE(index.save());
    ListingIndex next;
    next.load(kIndex, kRoot);
    top = next.kept(L"");
    ASSERT_TRUE(top);
    EXPECT_TRUE(top->keptAs(L"b", changedEntry.stamp, data));
    auto sub = next.kept(L"sub\\dir");
    ASSERT_TRUE(sub);
    EXPECT_TRUE(sub->keptAs(L"c", entry(L"c", 3).stamp, data));
}

// The data directory lies in the target, where anyone who may write there can put any kind of entry under the
// index's name: one that is no regular file of its own is no index, and reading it must not wait for a writer.
TEST_F(ListingIndexTest, APipeOrALinkUnderTheIndexsNameIsNoIndexAndIsReplaced)
{
    keepTwoFolders();
    std::filesystem::rename(hostFile("listing_index"), hostFile("elsewhere"));
    std::filesystem::create_symlink(hostFile("elsewhere"), hostFile("listing_index"));
    {
        ListingIndex linked;
        linked.load(kIndex, kRoot);
        EXPECT_FALSE(linked.kept(L"")) << "an index is read only through its own name";
    }
    std::filesystem::remove(hostFile("listing_index"));
    ASSERT_EQ(::mkfifo(hostFile("listing_index").c_str(), 0600), 0);
    ListingIndex index;
    auto loaded = std::async(std::launch::async, [&index] { index.load(kIndex, kRoot); });
    if (loaded.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        // Lets the reader go, so that the test ends.
        const int writer = ::open(hostFile("listing_index").c_str(), O_WRONLY | O_NONBLOCK);
        loaded.wait();
        ::close(writer);
        FAIL() << "the load waited for a writer of the pipe";
    }
    EXPECT_FALSE(index.kept(L""));
    index.record(L"", {entry(L"b", 2)});
    ASSERT_TRUE(index.save());
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(hostFile("listing_index"))));
    ListingIndex next;
    next.load(kIndex, kRoot);
    EXPECT_TRUE(next.kept(L""));
}

} // namespace

#include "hostagents/velmor/src/sparse_work_item.h"

#include "hostagents/velmor/src/testing/work_item_file_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using Segments = std::vector<std::pair<uint64_t, uint64_t>>;

// The file's data segments [start, end) as the kernel reports them (SEEK_DATA / SEEK_HOLE).
Segments dataSegments(const std::string& path)
{
    Segments segments;
    int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    off_t size = ::lseek(fd, 0, SEEK_END);
    for (off_t at = 0; at < size;) {
        off_t start = ::lseek(fd, at, SEEK_DATA);
        if (start < 0)
            break;
        off_t end = ::lseek(fd, start, SEEK_HOLE);
        segments.emplace_back(start, end);
        at = end;
    }
    ::close(fd);
    return segments;
}

using SparseWorkItemTest = velmor_testing::WorkItemFileTest;

TEST_F(SparseWorkItemTest, ZeroesWhatLiesOutsideTheAllocatedRanges)
{
    using Ranges = std::vector<platform::AllocatedRange>;
    struct Case {
        const char* name;
        uint64_t size;
        Ranges ranges;
        Segments kept;   // the bytes that keep their data; all others read as zeros
        bool holesExact; // the kept segments are all the file's data (no partial block is zeroed in place)
        const char* logged;
    };
    const Case cases[] = {
        {"two ranges",
         131072,
         {{0, 4096}, {65536, 4096}},
         {{0, 4096}, {65536, 69632}},
         true,
         "Sparse unallocated range: 69632 - 131072, length 61440\n"},
        {"no range", 131072, {}, {}, true, "Sparse unallocated range: 0 - 131072, length 131072\n"},
        // However short, a tail outside the ranges is zeroed: a target that had data there keeps none of it.
        {"short tail",
         69632 + 1000,
         {{0, 4096}, {65536, 4096}},
         {{0, 4096}, {65536, 69632}},
         false,
         "Sparse unallocated range: 69632 - 70632, length 1000\n"},
        {"tail rounded up",
         69632 + 5000,
         {{0, 4096}, {65536, 4096}},
         {{0, 4096}, {65536, 69632}},
         false,
         "Sparse unallocated range: 69632 - 74632, length 5000\n"},
        {"out of order and overlapping",
         131072,
         {{65536, 4096}, {0, 8192}, {4096, 4096}, {0, 4096}},
         {{0, 8192}, {65536, 69632}},
         true,
         "Sparse unallocated range: 8192 - 65536, length 57344\n"},
    };
    // The ranges come with the item, or from the file's record when the item runs (the analyzer's items, whose
    // create-file item queries them first).
    for (bool fromRecord : {false, true})
        for (const Case& c : cases) {
            makeFile(c.name, std::string(c.size, 'x'));
            std::string target = std::string(c.name) + (fromRecord ? " record copy" : " copy");
            makeFile(target, std::string(c.size, 'x'));
            auto data = makeData(c.name, target);
            if (fromRecord) {
                for (const auto& range : c.ranges)
                    data->allocatedRanges.push_back(Extent{range.offset, range.length});
                SparseWorkItem(data).execute();
            } else {
                SparseWorkItem(data, c.ranges).execute();
            }
            EXPECT_TRUE(logHas(c.logged)) << c.name << "\n" << log.text();
            if (c.holesExact) {
                EXPECT_EQ(dataSegments(hostFile(target)), c.kept) << c.name;
            }
            std::ifstream in(hostFile(target), std::ios::binary);
            std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            ASSERT_EQ(content.size(), c.size) << c.name << ": zeroing never changes the length";
            std::string expected(c.size, '\0');
            for (const auto& segment : c.kept)
                expected.replace(segment.first, segment.second - segment.first, segment.second - segment.first, 'x');
            EXPECT_TRUE(content == expected) << c.name;
        }
}

} // namespace

/*
 * Checks that a stdio stream can be turned into a handle whose size can be asked for, and how that
 * query fails.
 */
#include "hostagents/platform/stream_handle.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace platform {
namespace {

TEST(StreamHandleTest, TheSizeComesFromTheStreamsFileAfterAFlush)
{
    std::FILE* stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    HANDLE handle = streamHandle(stream);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    uint64_t size = 99;
    ASSERT_TRUE(getFileSizeEx(handle, size));
    EXPECT_EQ(size, 0u);
    std::fputs("twelve bytes", stream);
    std::fflush(stream);
    ASSERT_TRUE(getFileSizeEx(handle, size));
    EXPECT_EQ(size, 12u);

    clearFaults();
    // The 2 picks the second use: the next call succeeds and the one after it fails with this
    // error.
    setFault("GetFileSizeEx", ERROR_ACCESS_DENIED, 2);
    EXPECT_TRUE(getFileSizeEx(handle, size));
    EXPECT_FALSE(getFileSizeEx(handle, size));
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
    clearFaults();
    std::fclose(stream);
}

TEST(StreamHandleTest, NoStreamHasNoHandleAndNoSize)
{
    EXPECT_EQ(streamHandle(nullptr), INVALID_HANDLE_VALUE);
    // A value no call would produce here, to show that a failed query leaves the caller's variable
    // alone.
    uint64_t size = 7;
    EXPECT_FALSE(getFileSizeEx(INVALID_HANDLE_VALUE, size));
    EXPECT_EQ(getLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(size, 7u);
}

} // namespace
} // namespace platform

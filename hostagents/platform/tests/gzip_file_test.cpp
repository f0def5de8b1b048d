/*
 * Checks that GzipFileWriter produces a file plain zlib can read, and that its failures are
 * reported through the last error. Each test writes below a scratch root set in
 * ZUROZIRA_PLATFORM_ROOT, then reads the result by its host path or forces a failure with a named
 * fault. Faults last beyond a single call site, so they are cleared before and after each test.
 */
#include "hostagents/platform/gzip_file.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {
namespace {

class GzipFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = (fs::temp_directory_path() / ("zur-gzip-" + std::to_string(::getpid()))).string();
        fs::remove_all(root_);
        fs::create_directories(root_ + "/drives/C/out");
        setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
        clearFaults();
    }
    void TearDown() override
    {
        clearFaults();
        fs::remove_all(root_);
        unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }

    // Reads with zlib directly, so the writer is not checked by its own code. A failed open is
    // recorded as a test failure and gives empty text.
    std::string readBack(const std::string& hostFile)
    {
        gzFile file = ::gzopen(hostFile.c_str(), "rb");
        EXPECT_NE(file, nullptr);
        std::string text;
        char buffer[4096];
        int n;
        // gzread gives 0 at the end and -1 on an error; either one stops the loop, and a damaged
        // file shows up as text that differs.
        while (file && (n = ::gzread(file, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(n));
        if (file)
            ::gzclose(file);
        return text;
    }

    std::string root_;
};

TEST_F(GzipFileTest, WritesOneGzipMemberAtTheMappedPath)
{
    auto writer = GzipFileWriter::open("C:\\out\\index0.txt.gz", "wb", 4096);
    ASSERT_TRUE(writer);
    // Much larger than the 4096 passed to open and than the read buffer, so the text has to pass
    // through in several pieces.
    std::string text(100000, 'x');
    ASSERT_TRUE(writer->write("line one\n", 9));
    ASSERT_TRUE(writer->write(text.data(), text.size()));
    EXPECT_EQ(writer->finish(), Z_OK);
    EXPECT_EQ(writer->close(), Z_OK);
    EXPECT_EQ(readBack(root_ + "/drives/C/out/index0.txt.gz"), "line one\n" + text);
    // Closed: further calls fail instead of touching a freed stream.
    EXPECT_FALSE(writer->write("x", 1));
    EXPECT_EQ(getLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(GzipFileTest, FailuresSetTheLastError)
{
    EXPECT_FALSE(GzipFileWriter::open("C:\\missing\\a.gz", "wb"));
    EXPECT_EQ(getLastError(), ERROR_PATH_NOT_FOUND);

    setFault("gzopen", ERROR_ACCESS_DENIED);
    EXPECT_FALSE(GzipFileWriter::open("C:\\out\\a.gz", "wb"));
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
    clearFaults();

    // Opened while no fault is set, so that the write is the first call to fail.
    auto writer = GzipFileWriter::open("C:\\out\\a.gz", "wb");
    ASSERT_TRUE(writer);
    setFault("gzwrite", ERROR_DISK_FULL);
    EXPECT_FALSE(writer->write("abc", 3));
    EXPECT_EQ(getLastError(), ERROR_DISK_FULL);
    setFault("gzflush", ERROR_DISK_FULL);
    EXPECT_NE(writer->finish(), Z_OK);
}

} // namespace
} // namespace platform

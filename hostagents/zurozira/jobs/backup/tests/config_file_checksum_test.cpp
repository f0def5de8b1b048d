/*
 * Checks that a checksum built up piece by piece equals the one BackupController::computeChecksum
 * gives for the same bytes in one call. The first tests feed memory buffers through inPieces,
 * which calls add for each piece and finish at the end. The file tests write random bytes to a
 * temporary file and compare ofFile with the same reference, then make it fail by a wrong size and
 * by a read fault. Faults are set outside the fixture's own objects, so it clears them before and
 * after each test.
 */
#include "hostagents/zurozira/jobs/backup/config_file_checksum.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/stream_handle.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/jobs/backup/backup_controller.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

// Feeds data in the given piece lengths and then adds the rest in one call; an empty list
// therefore means a single add. A piece is cut to what remains: two bytes with {1, 1, 510, 3}
// become 1, 1, 0, 0 and a last add of 0, so empty adds are covered too.
uint32_t inPieces(const std::vector<unsigned char>& data, const std::vector<size_t>& pieces)
{
    ConfigFileChecksum sum;
    size_t at = 0;
    for (size_t piece : pieces) {
        piece = std::min(piece, data.size() - at);
        sum.add(data.data() + at, piece);
        at += piece;
    }
    sum.add(data.data() + at, data.size() - at);
    return sum.finish();
}

TEST(ConfigFileChecksumTest, WorkedValues)
{
    struct Case {
        std::string content;
        uint32_t checksum;
    } cases[] = {{"", 4294967295u}, {"abc", 3307561668u}, {"abcd", 3064972996u}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        std::vector<unsigned char> data(c.content.begin(), c.content.end());
        EXPECT_EQ(inPieces(data, {}), c.checksum);
        EXPECT_EQ(BackupController::computeChecksum(data.data(), data.size()), c.checksum);
    }
}

TEST(ConfigFileChecksumTest, AnySplitGivesTheWholeContentsChecksum)
{
    // Lengths around the block of 512 bytes and the padding to four, with bytes that make both sums wrap.
    std::mt19937 random(7);
    for (size_t length : {1u, 2u, 3u, 5u, 511u, 512u, 513u, 1023u, 1024u, 1026u, 70001u, 262144u}) {
        SCOPED_TRACE(length);
        std::vector<unsigned char> data(length);
        // Odd lengths are filled with 0xFF, the largest byte; even ones use the fixed seed, so a
        // failure repeats.
        for (unsigned char& byte : data)
            byte = static_cast<unsigned char>(length % 2 ? 0xFF : random());
        const uint32_t whole = BackupController::computeChecksum(data.data(), data.size());
        EXPECT_EQ(inPieces(data, {}), whole);
        // With 1026 bytes the first three pieces end exactly at 512, then come 3 and the remaining
        // 511.
        EXPECT_EQ(inPieces(data, {1, 1, 510, 3}), whole);
        EXPECT_EQ(inPieces(data, {length / 3, 7, 512}), whole);
    }
}

class ConfigFileChecksumFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::clearFaults();
        file_ = std::tmpfile();
        ASSERT_NE(file_, nullptr);
        data_.resize(3 * ConfigFileChecksum::kReadSize + 5);
        std::mt19937 random(11);
        for (unsigned char& byte : data_)
            byte = static_cast<unsigned char>(random());
        std::fwrite(data_.data(), 1, data_.size(), file_);
        // ofFile reads through the handle, beneath the stdio buffer, so bytes still buffered would
        // be missing from the file.
        std::fflush(file_);
    }
    void TearDown() override
    {
        platform::clearFaults();
        std::fclose(file_);
    }

    std::FILE* file_ = nullptr;
    std::vector<unsigned char> data_;
};

TEST_F(ConfigFileChecksumFileTest, AFileIsReadFromItsStartInPieces)
{
    // The position the stream was left at does not matter.
    uint32_t checksum = 0;
    ASSERT_EQ(ConfigFileChecksum::ofFile(platform::streamHandle(file_), data_.size(), checksum), 0);
    EXPECT_EQ(checksum, BackupController::computeChecksum(data_.data(), data_.size()));
}

TEST_F(ConfigFileChecksumFileTest, AFileThatEndsEarlyOrCannotBeReadHasNoChecksum)
{
    uint32_t checksum = 0;
    // One byte more than the file holds must give -1, not the checksum of the shorter contents.
    EXPECT_EQ(ConfigFileChecksum::ofFile(platform::streamHandle(file_), data_.size() + 1, checksum), -1);
    EXPECT_EQ(platform::getLastError(), platform::ERROR_HANDLE_EOF);
    platform::clearFaults();
    platform::setFault("ReadFile", platform::ERROR_IO_DEVICE, 2);
    EXPECT_EQ(ConfigFileChecksum::ofFile(platform::streamHandle(file_), data_.size(), checksum), -1);
    EXPECT_EQ(platform::getLastError(), platform::ERROR_IO_DEVICE);
}

} // namespace

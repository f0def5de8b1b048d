/*
 * Checks the SCSI UNMAP request byte by byte, then runs capacity queries and unmaps against a disk
 * image that stands in for physical drive 1. The fixture fills the image with non-zero bytes, so a
 * released range shows up both as zeros when read and as a hole in the file. Tests act through the
 * opened handle but verify through the image file itself, independently of the code under test.
 * Failures come from impossible ranges or from injected faults, and are checked by return value,
 * last error and log text.
 */
#include "hostagents/zurozira/common/scsi_op.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kImageSize = 1u << 20;

TEST(ScsiOpRequestTest, UnmapRequestIsByteExact)
{
    // Starts as all zeros, so each byte not copied in below must be zero in the request too. The
    // parts are a 36-byte header at 0, the command at 36 and a 24-byte list at 184, which ends
    // exactly at 184 + 24 = 208.
    std::array<uint8_t, 208> expected{};
    const uint8_t header[] = {56, 0, 0, 0, 0, 0, 10,  128, 0x80, 0, 0, 0, 24, 0, 0,  0, 0x58, 0x02,
                              0,  0, 0, 0, 0, 0, 184, 0,   0,    0, 0, 0, 0,  0, 56, 0, 0,    0};
    std::copy(std::begin(header), std::end(header), expected.begin());
    const uint8_t cdb[] = {0x42, 0, 0, 0, 0, 0, 0, 0x00, 0x18, 0};
    std::copy(std::begin(cdb), std::end(cdb), expected.begin() + 36);
    // The two arguments appear here with their most significant byte first: 0x0102030405060708 as
    // 01 to 08, then 0xA1B2C3D4 as A1 B2 C3 D4.
    const uint8_t list[] = {0x00, 0x16, 0x00, 0x10, 0,    0,    0,    0,    0x01, 0x02, 0x03, 0x04,
                            0x05, 0x06, 0x07, 0x08, 0xA1, 0xB2, 0xC3, 0xD4, 0,    0,    0,    0};
    std::copy(std::begin(list), std::end(list), expected.begin() + 184);
    EXPECT_EQ(ScsiOp::buildUnmapRequest(0x0102030405060708ull, 0xA1B2C3D4u), expected);
}

// A 1 MiB disk image of non-zero bytes, opened as disk 1.
class ScsiOpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(root_.path() / "disks");
        std::ofstream out(image(), std::ios::binary);
        std::string block(4096, '\x5A');
        // 1 MiB / 4096 gives 256 blocks, all written, so the image starts without holes.
        for (uint64_t i = 0; i < kImageSize / block.size(); ++i)
            out << block;
        // Flushes the last buffered bytes, so that the image has its full length before it is
        // opened as a disk.
        out.close();
        disk_ =
            platform::createFileW(L"\\\\.\\PhysicalDrive1", platform::GENERIC_READ | platform::GENERIC_WRITE,
                                  platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, platform::OPEN_EXISTING, 0);
        ASSERT_NE(disk_, platform::INVALID_HANDLE_VALUE);
    }
    void TearDown() override
    {
        platform::closeHandle(disk_);
        // Faults stay set until cleared, and would otherwise reach the next test.
        platform::clearFaults();
    }
    fs::path image() const { return root_.path() / "disks/1.img"; }

    // The holes of the image as [start, end) ranges.
    std::vector<std::pair<off_t, off_t>> holes() const
    {
        std::vector<std::pair<off_t, off_t>> out;
        int fd = ::open(image().c_str(), O_RDONLY);
        off_t pos = 0;
        while (pos < static_cast<off_t>(kImageSize)) {
            // The end of a file counts as a hole, so a result at or past the image size means that
            // no real hole is left. After an unmap of 64 KiB to 192 KiB the first pass finds 65536
            // and data again at 196608; the second finds 1 MiB and stops.
            off_t hole = ::lseek(fd, pos, SEEK_HOLE);
            if (hole < 0 || hole >= static_cast<off_t>(kImageSize))
                break;
            off_t data = ::lseek(fd, hole, SEEK_DATA);
            // SEEK_DATA fails when no data follows, which means that the hole runs to the end of
            // the image.
            off_t end = data < 0 ? static_cast<off_t>(kImageSize) : data;
            out.emplace_back(hole, end);
            pos = end;
        }
        ::close(fd);
        return out;
    }
    std::string bytes(uint64_t offset, size_t count) const
    {
        std::ifstream in(image(), std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset));
        std::string out(count, '\0');
        in.read(out.data(), static_cast<std::streamsize>(count));
        return out;
    }

    core_testing::TempPlatformRoot root_{"scsi"};
    platform::HANDLE disk_ = platform::INVALID_HANDLE_VALUE;
};

TEST_F(ScsiOpTest, ImageCapacityIsItsLengthInBlocksOf512)
{
    DiskCapacity capacity;
    ASSERT_TRUE(ScsiOp::readDiskCapacity(disk_, capacity));
    EXPECT_EQ(capacity.blockLength, 512u);
    // 1048576 / 512 = 2048 blocks.
    EXPECT_EQ(capacity.numberOfBlocks, static_cast<int64_t>(kImageSize / 512));
    EXPECT_EQ(capacity.diskLength, static_cast<int64_t>(kImageSize));

    platform::setFault("IOCTL_STORAGE_READ_CAPACITY", platform::ERROR_NOT_SUPPORTED);
    core_testing::LogCapture log;
    EXPECT_FALSE(ScsiOp::readDiskCapacity(disk_, capacity));
    // The error code has to survive the logging done on the way out.
    EXPECT_EQ(platform::getLastError(), platform::ERROR_NOT_SUPPORTED);
    EXPECT_NE(log.text().find("ScsiOp::readDiskCapacity failed: "), std::string::npos);
}

TEST_F(ScsiOpTest, UnmapPunchesAHoleExactlyOverTheBlocksAsked)
{
    // The arguments are offset and length, not start and end: 64 KiB + 128 KiB puts the end at 192
    // KiB. The single bytes read on either side catch a range that is off by one.
    ASSERT_TRUE(ScsiOp::unmap(disk_, 64 * 1024, 128 * 1024));
    EXPECT_EQ(holes(), (std::vector<std::pair<off_t, off_t>>{{64 * 1024, 192 * 1024}}));
    EXPECT_EQ(bytes(64 * 1024 - 1, 1), "\x5A");
    EXPECT_EQ(bytes(64 * 1024, 128 * 1024), std::string(128 * 1024, '\0'));
    EXPECT_EQ(bytes(192 * 1024, 1), "\x5A");
}

TEST_F(ScsiOpTest, UnmapReleasesOnlyWholeBlocksInsideTheRange)
{
    // [1000, 6000): blocks 2 to 10 lie inside, bytes 1000-1023 and 5632-5999 belong to partly covered blocks.
    ASSERT_TRUE(ScsiOp::unmap(disk_, 1000, 5000));
    EXPECT_EQ(bytes(1000, 24), std::string(24, '\x5A'));
    // The start is rounded up to 1024 and the end down to 5632, which releases nine blocks or 4608
    // bytes. Content is compared instead of holes, because a file system can only leave holes in
    // units of its own blocks.
    EXPECT_EQ(bytes(1024, 5632 - 1024), std::string(5632 - 1024, '\0'));
    EXPECT_EQ(bytes(5632, 368), std::string(368, '\x5A'));
}

TEST_F(ScsiOpTest, RefusedOrImpossibleUnmapsFailAndReleaseNothing)
{
    // Bytes 100 to 400 lie inside one block, and 500 to 600 touch two blocks but cover neither.
    // 4096 + UINT64_MAX overflows 64 bits, and 0x200000000 blocks do not fit in 32 bits. The last
    // range starts in the final block and runs 3584 bytes past the end; it gets as far as the
    // device, hence the different error.
    struct Case {
        const char* name;
        uint64_t offset, length;
        uint32_t error;
        const char* logged;
    } cases[] = {
        {"shorter than a block", 100, 300, platform::ERROR_INVALID_PARAMETER, "holds no whole block"},
        {"no whole block across a boundary", 500, 100, platform::ERROR_INVALID_PARAMETER, "holds no whole block"},
        {"empty", 4096, 0, platform::ERROR_INVALID_PARAMETER, "holds no whole block"},
        {"wraps around", 4096, UINT64_MAX, platform::ERROR_INVALID_PARAMETER, "ends beyond"},
        {"too many blocks", 0, 0x200000000ull * 512, platform::ERROR_INVALID_PARAMETER, "length is too large"},
        {"beyond the disk (the device refuses)", kImageSize - 512, 4096, platform::ERROR_IO_DEVICE,
         "the device refused UNMAP"},
    };
    for (const auto& c : cases) {
        core_testing::LogCapture log;
        EXPECT_FALSE(ScsiOp::unmap(disk_, c.offset, c.length)) << c.name;
        EXPECT_EQ(platform::getLastError(), c.error) << c.name;
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.name << ": " << log.text();
        // The cases share one image, so a range released by mistake would show here.
        EXPECT_TRUE(holes().empty()) << c.name;
    }
    // The range itself is valid this time, so the failure can only come from the refused control
    // call. The message must carry offset, length, block size and the system's error text.
    platform::setFault("IOCTL_SCSI_PASS_THROUGH", platform::ERROR_ACCESS_DENIED);
    core_testing::LogCapture log;
    EXPECT_FALSE(ScsiOp::unmap(disk_, 0, 4096));
    EXPECT_NE(log.text().find("ScsiOp::unmap: DeviceIoControl(IOCTL_SCSI_PASS_THROUGH, SCSIOP_UNMAP, 0, 4096) failed "
                              "(BlockSize is 512): Access is denied"),
              std::string::npos)
        << log.text();
}

} // namespace

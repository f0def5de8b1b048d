/*
 * Turns files into one flat backup stream and back, and checks that the copy matches in bytes,
 * holes, mode and extended attributes. Reading and writing each keep their place in a context
 * pointer that starts null, goes into every call on that stream, and is let go by a last call with
 * the abort flag set. backupMoveData takes both contexts and carries data from file to file
 * directly, which works only while reader and writer stand at the same point of the stream. The
 * last test feeds hand-made records that must be refused.
 */
#include "hostagents/platform/file_streams.h"

#include "hostagents/platform/extended_attributes.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/platform/xattrs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

namespace fs = std::filesystem;

class FileStreamsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The test's name is part of the path, so tests run side by side in processes of their own
        // do not share a folder.
        dir_ = fs::temp_directory_path() / ("zur-streams-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // The mode 0644 counts only when the flags create the file.
    int open(const char* name, int flags) { return ::open((dir_ / name).c_str(), flags | O_CLOEXEC, 0644); }

    std::vector<uint8_t> readStream(int fd)
    {
        std::vector<uint8_t> stream;
        void* context = nullptr;
        // Small and not a multiple of the records' field sizes, so a long stream is handed out in
        // many calls that break it at arbitrary points.
        uint8_t buffer[1000];
        uint32_t got = 0;
        // A failed read ends the loop just as the end of the stream does; the caller then sees a
        // stream that is too short.
        while (backupRead(handleFromFd(fd), buffer, sizeof buffer, &got, false, true, &context) && got > 0)
            stream.insert(stream.end(), buffer, buffer + got);
        // The abort call releases the context and transfers nothing, hence the null buffer.
        // Without it the context would leak.
        backupRead(handleFromFd(fd), nullptr, 0, &got, true, true, &context);
        return stream;
    }
    // Writes the stream in pieces of `piece` bytes; the last error on failure, else 0.
    uint32_t writeStream(int fd, const std::vector<uint8_t>& stream, size_t piece)
    {
        void* context = nullptr;
        uint32_t code = 0;
        // The last piece may be shorter: a stream of 10 bytes in pieces of 7 goes out as 7 and 3.
        // The first error stops the loop.
        for (size_t pos = 0; pos < stream.size() && code == 0; pos += piece) {
            uint32_t written = 0;
            uint32_t count = static_cast<uint32_t>(std::min(piece, stream.size() - pos));
            if (!backupWrite(handleFromFd(fd), stream.data() + pos, count, &written, false, true, &context))
                code = getLastError();
        }
        // The error code was taken before this releasing call, so nothing it does to the last
        // error can reach the caller.
        uint32_t ignored;
        backupWrite(handleFromFd(fd), nullptr, 0, &ignored, true, true, &context);
        return code;
    }
    fs::path dir_;
};

TEST_F(FileStreamsTest, StreamSplitAnywhereRebuildsTheFile)
{
    int src = open("src", O_RDWR | O_CREAT);
    ASSERT_GE(src, 0);
    ASSERT_EQ(::pwrite(src, "head", 4, 0), 4);
    // Leaves a hole from the first few bytes up to 3 MiB; the file's size becomes 3145728 + 4.
    ASSERT_EQ(::pwrite(src, "tail", 4, 3 << 20), 4);
    // An attribute under this prefix counts as the named stream "s", while user.note is an
    // ordinary extended attribute; both must arrive.
    ASSERT_EQ(::fsetxattr(src, "user.zurozira.stream.s", "xyz", 3, 0), 0);
    ASSERT_EQ(::fsetxattr(src, "user.note", "n", 1, 0), 0);
    // Differs from the 0644 that open asks for, so the target can get 0640 only from the stream.
    ASSERT_EQ(::fchmod(src, 0640), 0);
    std::vector<uint8_t> stream = readStream(src);
    // Pieces of 1 cut through each header field, pieces of 7 fall out of step with the 4- and
    // 8-byte fields, and 4096 lets whole records arrive together.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}}) {
        SCOPED_TRACE(piece);
        // A fresh file each round: attributes or data left by the round before would hide what
        // this one failed to write.
        fs::remove(dir_ / "dst");
        int dst = open("dst", O_RDWR | O_CREAT);
        ASSERT_EQ(writeStream(dst, stream, piece), 0u);
        struct stat st {};
        ASSERT_EQ(::fstat(dst, &st), 0);
        EXPECT_EQ(st.st_size, (3 << 20) + 4);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        // st_blocks counts units of 512 bytes. Less than 1 MiB is allocated for a file of over 3
        // MiB.
        EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the hole stays a hole";
        char buffer[4] = {};
        EXPECT_EQ(::pread(dst, buffer, 4, 3 << 20), 4);
        EXPECT_EQ(std::string(buffer, 4), "tail");
        char value[8] = {};
        EXPECT_EQ(::fgetxattr(dst, "user.zurozira.stream.s", value, sizeof value), 3);
        EXPECT_EQ(::fgetxattr(dst, "user.note", value, sizeof value), 1);
        ::close(dst);
    }
    ::close(src);
}

TEST_F(FileStreamsTest, AnExtendedAttributeCarriedInTheLayersFormTravelsUnderItsOwnName)
{
    // No file system but JFS keeps the "os2." space: the layer carries such an attribute in a form of its own.
    int src = open("src", O_RDWR | O_CREAT);
    ASSERT_EQ(setExtendedAttribute(src, "os2.fruit", reinterpret_cast<const uint8_t*>("apple"), 5), 0);
    std::vector<uint8_t> stream = readStream(src);
    const std::string name = "os2.fruit";
    // The plain name must stand in the stream's bytes, so a reader that knows nothing of the
    // layer's own form can still use it.
    EXPECT_NE(std::search(stream.begin(), stream.end(), name.begin(), name.end()), stream.end());
    int dst = open("dst", O_RDWR | O_CREAT);
    ASSERT_EQ(writeStream(dst, stream, 4096), 0u);
    std::vector<ExtendedAttribute> eas;
    ASSERT_TRUE(readExtendedAttributes(dst, xattrNames(dst), eas));
    // Exactly one: the form in which the layer keeps the attribute must not show up as a second
    // one.
    ASSERT_EQ(eas.size(), 1u);
    EXPECT_EQ(eas[0].name, name);
    EXPECT_EQ(std::string(eas[0].value.begin(), eas[0].value.end()), "apple");
    ::close(dst);
    ::close(src);
}

// A byte pattern that differs at every offset of a run, so a run moved to the wrong place shows.
std::vector<uint8_t> pattern(size_t size, uint8_t seed)
{
    std::vector<uint8_t> bytes(size);
    // With seed 1 the run begins 1, 8, 15, and byte 4096 is (28672 + 1 + 1) % 251 = 60. The i /
    // 4096 term shifts the pattern from block to block.
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>((i * 7 + i / 4096 + seed) % 251);
    return bytes;
}

// Reads by position, which leaves the descriptor's own offset alone; holes come back as zeros.
std::vector<uint8_t> contentOf(int fd)
{
    struct stat st {};
    ::fstat(fd, &st);
    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
    EXPECT_EQ(::pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    return bytes;
}

TEST_F(FileStreamsTest, DataRunsMoveFromFileToFileAndHolesStay)
{
    // Two runs larger than the buffer with a hole between them, from a file on this file system and from one on
    // tmpfs, where data may not move between the two file systems and the buffer carries it.
    const std::vector<uint8_t> first = pattern(300 << 10, 1), second = pattern(700 << 10, 2);
    fs::path shared = fs::path("/dev/shm") / ("zur-streams-" + std::to_string(::getpid()));
    for (const fs::path& source : {dir_ / "src", shared}) {
        SCOPED_TRACE(source.string());
        int src = ::open(source.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
        ASSERT_GE(src, 0);
        ASSERT_EQ(::pwrite(src, first.data(), first.size(), 0), static_cast<ssize_t>(first.size()));
        ASSERT_EQ(::pwrite(src, second.data(), second.size(), 2 << 20), static_cast<ssize_t>(second.size()));
        ASSERT_EQ(::fsetxattr(src, "user.zurozira.stream.s", "xyz", 3, 0), 0);
        fs::remove(dir_ / "dst");
        int dst = open("dst", O_RDWR | O_CREAT);

        void* readContext = nullptr;
        void* writeContext = nullptr;
        std::vector<uint8_t> buffer(64 << 10);
        uint64_t movedInAll = 0;
        // Each round first moves what can go directly, then takes the next bytes, such as a
        // record's header, through the buffer. Whatever was read is written in full before the
        // next move, which keeps the two contexts in step. A read of 0 bytes is the end.
        for (;;) {
            uint64_t moved = 0;
            ASSERT_TRUE(backupMoveData(handleFromFd(src), &readContext, handleFromFd(dst), &writeContext, &moved));
            movedInAll += moved;
            uint32_t got = 0, written = 0;
            ASSERT_TRUE(backupRead(handleFromFd(src), buffer.data(), buffer.size(), &got, false, true, &readContext));
            if (got == 0)
                break;
            ASSERT_TRUE(backupWrite(handleFromFd(dst), buffer.data(), got, &written, false, true, &writeContext));
        }
        uint32_t ignored = 0;
        backupRead(handleFromFd(src), nullptr, 0, &ignored, true, true, &readContext);
        backupWrite(handleFromFd(dst), nullptr, 0, &ignored, true, true, &writeContext);

        // Compared inside EXPECT_TRUE so that a failure does not print megabytes.
        EXPECT_TRUE(contentOf(dst) == contentOf(src)) << "the copy holds other bytes";
        // The first run is 307200 bytes, a whole number of 4096-byte blocks, so the hole can start
        // exactly at its end.
        EXPECT_EQ(::lseek(dst, 0, SEEK_HOLE), static_cast<off_t>(first.size())) << "the hole stays a hole";
        EXPECT_EQ(::lseek(dst, first.size(), SEEK_DATA), 2 << 20);
        char value[8] = {};
        EXPECT_EQ(::fgetxattr(dst, "user.zurozira.stream.s", value, sizeof value), 3);
        // Demanded only within one file system; from the other source the buffer may carry the
        // data.
        if (source == dir_ / "src") {
            EXPECT_EQ(movedInAll, first.size() + second.size())
                << "each run moves whole, from its first byte, none of it through the buffer";
        }
        ::close(dst);
        ::close(src);
    }
    // Lies outside dir_, so TearDown does not reach it.
    fs::remove(shared);
}

TEST_F(FileStreamsTest, ContextsOutOfStepMoveNothing)
{
    int src = open("src", O_RDWR | O_CREAT);
    const std::vector<uint8_t> data = pattern(1 << 20, 3);
    ASSERT_EQ(::pwrite(src, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    int dst = open("dst", O_RDWR | O_CREAT);
    void* readContext = nullptr;
    void* writeContext = nullptr;
    // Starts at 1 so that the call has to store the 0 itself.
    uint64_t moved = 1;
    EXPECT_TRUE(backupMoveData(handleFromFd(src), &readContext, handleFromFd(dst), &writeContext, &moved));
    EXPECT_EQ(moved, 0u) << "nothing read yet";

    // Read ahead of what was written: the bytes in the buffer must go first.
    std::vector<uint8_t> buffer(64 << 10);
    uint32_t got = 0, written = 0;
    ASSERT_TRUE(backupRead(handleFromFd(src), buffer.data(), buffer.size(), &got, false, true, &readContext));
    // Only half of what was read is written, which leaves the reader ahead of the writer by the
    // other half.
    ASSERT_TRUE(backupWrite(handleFromFd(dst), buffer.data(), got / 2, &written, false, true, &writeContext));
    moved = 1;
    EXPECT_TRUE(backupMoveData(handleFromFd(src), &readContext, handleFromFd(dst), &writeContext, &moved));
    EXPECT_EQ(moved, 0u);

    ASSERT_TRUE(
        backupWrite(handleFromFd(dst), buffer.data() + got / 2, got - got / 2, &written, false, true, &writeContext));
    EXPECT_TRUE(backupMoveData(handleFromFd(src), &readContext, handleFromFd(dst), &writeContext, &moved));
    // Strict because the first buffer also held the record's header: fewer than 65536 bytes of the
    // 1 MiB went through it.
    EXPECT_GT(moved, data.size() - buffer.size()) << "back in step, the rest of the run moves";
    while (backupRead(handleFromFd(src), buffer.data(), buffer.size(), &got, false, true, &readContext) && got > 0)
        ASSERT_TRUE(backupWrite(handleFromFd(dst), buffer.data(), got, &written, false, true, &writeContext));
    EXPECT_TRUE(contentOf(dst) == data);
    uint32_t ignored = 0;
    backupRead(handleFromFd(src), nullptr, 0, &ignored, true, true, &readContext);
    backupWrite(handleFromFd(dst), nullptr, 0, &ignored, true, true, &writeContext);
    ::close(dst);
    ::close(src);
}

TEST_F(FileStreamsTest, MalformedStreamsAreRefused)
{
    // Builds one record: id (4 bytes), attributes (4, zero), size (8) and name size (4), all
    // little-endian, then name and data as given. Id 77 starts 4d 00 00 00. The size is stated
    // apart from the real data, so a record can claim 1 << 40 bytes and carry none.
    auto record = [](uint32_t id, uint64_t size, uint32_t nameSize, std::vector<uint8_t> rest) {
        std::vector<uint8_t> out;
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<uint8_t>(id >> (8 * i)));
        out.insert(out.end(), 4, 0);
        for (int i = 0; i < 8; ++i)
            out.push_back(static_cast<uint8_t>(size >> (8 * i)));
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<uint8_t>(nameSize >> (8 * i)));
        out.insert(out.end(), rest.begin(), rest.end());
        return out;
    };
    // Each stream breaks one rule. The sparse block has 4 bytes where its offset alone takes 8. In
    // the last one, 4 + 23 + 4 is the name's length field, the 23 characters of the name and a
    // value length of zero: well formed, but refused for its name.
    struct Case {
        const char* name;
        std::vector<uint8_t> stream;
    } cases[] = {
        {"unknown stream id", record(77, 0, 0, {})},
        {"odd name size", record(BACKUP_ALTERNATE_DATA, 0, 3, {})},
        {"sparse block without its offset", record(BACKUP_SPARSE_BLOCK, 4, 0, {0, 0, 0, 0})},
        {"stream name without :$DATA", record(BACKUP_ALTERNATE_DATA, 1, 4, {'a', 0, 'b', 0, 'x'})},
        {"security record that is not one", record(BACKUP_SECURITY_DATA, 4, 0, {1, 2, 3, 4})},
        {"huge extended attributes", record(BACKUP_EA_DATA, 1ull << 40, 0, {})},
        {"attribute of the ACL namespace",
         record(BACKUP_EA_DATA, 4 + 23 + 4, 0,
                {23,  0,   0,   0,   's', 'y', 's', 't', 'e', 'm', '.', 'p', 'o', 's', 'i', 'x',
                 '_', 'a', 'c', 'l', '_', 'a', 'c', 'c', 'e', 's', 's', 0,   0,   0,   0})},
    };
    for (const auto& c : cases) {
        int dst = open("bad", O_RDWR | O_CREAT);
        // The piece is larger than any of these streams, so each arrives in one call.
        EXPECT_EQ(writeStream(dst, c.stream, 1 << 20), ERROR_INVALID_DATA) << c.name;
        ::close(dst);
    }
}

} // namespace
} // namespace platform

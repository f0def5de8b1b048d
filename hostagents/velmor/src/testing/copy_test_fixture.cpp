/*
 * Gives copy tests a platform root with known options, opens pairs of files under C:\data as one
 * work item record, and reads results back from the host side or from the caught log. SetUp and
 * TearDown mirror each other: the log thresholds saved on the way in are restored on the way out,
 * and the options singleton is released at both ends. The two free functions need no fixture; they
 * produce repeatable file content and change bitmaps laid out byte by byte.
 */
#include "hostagents/velmor/src/testing/copy_test_fixture.h"

#include "hostagents/velmor/src/file.h"
#include "hostagents/velmor/src/file_metadata.h"
#include "hostagents/velmor/win/platform_state.h"
#include "hostagents/zurozira/jobs/aux/file_change_tracker.h"

#include <fstream>
#include <limits>
#include <sstream>

void CopyTestFixture::SetUp()
{
    VelmorPlatformRoot::SetUp();
    initWindowsPlatform();
    // Releasing before instance() keeps settings of an earlier test out of this one.
    VelmorOptions::release();
    options = VelmorOptions::instance();
    statistics = &options->statistics;
    options->sourcePath = L"C:\\data";
    options->targetPath = L"C:\\data";
    // No file size can exceed this threshold, which keeps the copies on buffered I/O.
    options->directIoThreshold = std::numeric_limits<uint64_t>::max();
    options->chunkSize = uint64_t(1) << 30;
    for (int channel = 0; channel < LogChannel::COUNT; ++channel) {
        // The old threshold has to be read before setLevel replaces it.
        thresholds_[channel] = TalvoroLogger::instance()->threshold(channel);
        TalvoroLogger::instance()->setLevel(channel, LogLevel::TRACE, true);
    }
}

void CopyTestFixture::TearDown()
{
    for (int channel = 0; channel < LogChannel::COUNT; ++channel)
        TalvoroLogger::instance()->setLevel(channel, thresholds_[channel], true);
    setFileChangeTracker(nullptr);
    VelmorOptions::release();
    VelmorPlatformRoot::TearDown();
}

std::shared_ptr<WorkItemData> CopyTestFixture::dataFor(const std::string& source, const std::string& target)
{
    // Each char is widened by itself, so names have to be plain ASCII.
    const std::wstring sourcePath = L"C:\\data\\" + std::wstring(source.begin(), source.end());
    const std::wstring targetPath = L"C:\\data\\" + std::wstring(target.begin(), target.end());
    auto sourceFile = std::make_shared<File>(sourcePath);
    FileMetadata sourceMetadata;
    OpTimer timer;
    EXPECT_TRUE(sourceFile->open(File::kRead, File::kOpenExisting, 0));
    EXPECT_TRUE(sourceMetadata.loadAll(*sourceFile, LoadMode::MustExist, timer));
    auto targetFile = std::make_shared<File>(targetPath);
    FileMetadata targetMetadata;
    // A missing target is no failure: its metadata stays as constructed and the unopened File
    // still goes into the record.
    if (targetFile->open(File::kWrite, File::kOpenExisting, 0)) {
        EXPECT_TRUE(targetMetadata.loadAll(*targetFile, LoadMode::MustExist, timer));
    }
    return std::make_shared<WorkItemData>(sourcePath, targetPath, sourceFile, targetFile, sourceMetadata,
                                          targetMetadata);
}

std::string CopyTestFixture::hostContent(const std::string& name) const
{
    std::ifstream in(hostFile(name), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

size_t CopyTestFixture::logCount(const std::string& text)
{
    const std::string all = log.text();
    size_t count = 0;
    // The search resumes behind the whole match, so "aa" counts twice in "aaaa". The text must not
    // be empty, or the position would never advance.
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size()))
        ++count;
    return count;
}

std::string patternBytes(size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (char& byte : bytes) {
        // The same size and seed give the same bytes. The top byte is used because the low bits of
        // such a generator repeat after a short period.
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

std::shared_ptr<ChangeBitmap> makeChangeBitmap(const BitmapFixture& fixture)
{
    std::vector<uint8_t> bytes(ChangeBitmap::kHeaderSize + fixture.bitBytes, 0);
    // Writes the lowest byte first: 4096 in 4 bytes becomes 00 10 00 00.
    auto put = [&](size_t offset, uint64_t value, int width) {
        for (int i = 0; i < width; ++i)
            bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    put(4, ChangeBitmap::kHeaderSize, 2);
    put(56, fixture.grain, 4);
    bytes[62] = fixture.sizeChanged ? 1 : 0;
    bytes[63] = fixture.reliable ? 0 : 1;
    put(72, fixture.trackedSize, 8);
    put(80, fixture.bitmapId, 8);
    // Block 10 is bit 2 of the second byte after the header. Blocks must stay below bitBytes * 8,
    // as the index is not checked.
    for (uint64_t block : fixture.setBlocks)
        bytes[ChangeBitmap::kHeaderSize + block / 8] |= static_cast<uint8_t>(1u << (block % 8));
    return std::make_shared<ChangeBitmap>(std::move(bytes));
}

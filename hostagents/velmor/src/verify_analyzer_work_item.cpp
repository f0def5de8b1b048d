/*
 * Rereads source and target side by side once verification has counted a difference, logs where
 * they differ, then throws a shutdown exception. execute returns at once on a zero count, which it
 * reads a single time, so the count must be final by then. The analysis only reports: whether
 * analyzeDifferences finds differences, finds none or stops at a failed read, execute throws the
 * same exit code.
 */
#include "hostagents/velmor/src/verify_analyzer_work_item.h"

#include "hostagents/velmor/src/aligned_buffer.h"
#include "hostagents/velmor/src/file.h"
#include "hostagents/velmor/src/producer_operations.h"
#include "hostagents/velmor/src/shutdown_exception.h"
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/velmor/src/work_item_data.h"
#include "hostagents/velmor/src/work_item_failure.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {
constexpr const char* kVerifyAnalyzerWorkItemSource = "src\\VerifyAnalyzerWorkItem";
constexpr int32_t kDifferenceExitCode = 40;
} // namespace

VerifyAnalyzerWorkItem::VerifyAnalyzerWorkItem(std::shared_ptr<WorkItemData> itemData)
    : VerifyWorkItem(std::move(itemData))
{}

VerifyAnalyzerWorkItem::~VerifyAnalyzerWorkItem() = default;

void VerifyAnalyzerWorkItem::execute()
{
    if (data->verifyDifferenceCount.load() == 0)
        return;
    // Allocated past the check above, so an item without differences costs no buffers;
    // analyzeDifferences needs both set.
    sourceBuffer_ = std::make_unique<AlignedBuffer>(kBufferSize);
    targetBuffer_ = std::make_unique<AlignedBuffer>(kBufferSize);
    data->closeAllFiles();
    {
        // The inner block ends both leases before the shutdown exception below is thrown.
        FileLease source = data->leaseSourceFile();
        FileLease target = data->leaseBlockTargetFile();
        uint32_t flags = data->sourceMetadata.getCopyOpenFlags();
        OpTimer sourceOpen = sourceMetadataTimer();
        if (!source->open(File::kRead, File::kOpenExisting, flags, sourceOpen))
            throwItemFailure(kVerifyAnalyzerWorkItemSource, __LINE__, "source::open(Read, OpenExisting)",
                             source->path());
        OpTimer targetOpen = targetOpenTimer();
        if (!target->open(File::kRead, File::kOpenExisting, flags, targetOpen))
            throwItemFailure(kVerifyAnalyzerWorkItemSource, __LINE__, "target::open(Read, OpenExisting)",
                             target->path());
        analyzeDifferences(*source, *target);
    }
    // A verification item counted a difference, even if it is gone now: the copy cannot be trusted.
    throw ShutdownException(kDifferenceExitCode);
}

void VerifyAnalyzerWorkItem::analyzeDifferences(File& source, File& target)
{
    const ChangeBitmap* bitmap = changes().bitmap.get();
    // Differences are reported per bitmap block if a reliable bitmap gives a size, else per page.
    // A zero grain would divide by zero below and keep the inner loop from advancing.
    uint64_t grain = bitmap && bitmap->isReliable() && bitmap->blockSize() != 0 ? bitmap->blockSize() : kPageSize;
    TAL_LOG(LogChannel::VELMOR, LogLevel::INFO, "Verify analyzer running on %s; Block size: %Bk", data->sourcePath,
            grain / 1024);
    source.seek(0);
    target.seek(0);
    uint64_t total = data->useAlternatePaths ? virtualSize() : data->sourceSize;
    uint64_t remaining = total;
    if (data->useAlternatePaths) {
        // The first block of an attached disk is hidden while it is copied.
        source.seek(kPageSize);
        target.seek(kPageSize);
        // Starting one page short makes position begin at kPageSize, matching the seeks. A total
        // of a page or less gives zero instead of wrapping round, and the loop is never entered.
        remaining = total > kPageSize ? total - kPageSize : 0;
    }
    uint8_t* sourceBytes = sourceBuffer_->data();
    uint8_t* targetBytes = targetBuffer_->data();
    uint64_t differences = 0;
    while (remaining > 0) {
        uint64_t position = total - remaining;
        uint32_t count = static_cast<uint32_t>(roundUpToPage(std::min<uint64_t>(kBufferSize, remaining)));
        uint32_t sourceCount = 0;
        uint32_t targetCount = 0;
        OpTimer sourceRead = sourceReadTimer();
        if (!source.read(sourceBytes, count, &sourceCount, sourceRead)) {
            LOG_WARN("%t: Failed to read source file at offset %Q\n", position);
            break;
        }
        OpTimer targetRead = targetReadTimer();
        if (!target.read(targetBytes, count, &targetCount, targetRead)) {
            LOG_WARN("%t: Failed to read target file at offset %Q\n", position);
            break;
        }
        // The count asked for is rounded up to whole pages, so the tails may differ in length.
        // With 4096-byte pages and 5000 bytes left, 8192 are asked for; a source returning 5000
        // and a target returning 8192 pass, and 5000 bytes are compared.
        bool lastPartialBlock = sourceCount == remaining && sourceCount < targetCount && sourceCount % kPageSize != 0 &&
                                targetCount % kPageSize == 0;
        if (sourceCount != targetCount && !lastPartialBlock) {
            LOG_ERROR("%t: Reading of next block returned different number of bytes at offset: %Q, SourceBytes: %B, "
                      "TargetBytes: %B\n",
                      position, sourceCount, targetCount);
            break;
        }
        // Both files ended before the expected size; without this stop, remaining would never
        // shrink.
        if (sourceCount == 0)
            break;
        if (std::memcmp(sourceBytes, targetBytes, sourceCount) != 0) {
            for (uint64_t start = 0; start < sourceCount; start += grain) {
                size_t length = static_cast<size_t>(std::min<uint64_t>(grain, sourceCount - start));
                if (std::memcmp(sourceBytes + start, targetBytes + start, length) == 0)
                    continue;
                // Block numbers count from the file's start: position 1048576 plus start 131072
                // with a grain of 65536 gives block 18.
                uint64_t block = (position + start) / grain;
                TAL_LOG(LogChannel::VELMOR, LogLevel::INFO, "Difference encountered at block %Q (offset %Q)%s", block,
                        block * grain,
                        describeBlock(position + start, sourceBytes + start, targetBytes + start, length));
                if (++differences == kMaxReportedDifferences) {
                    TAL_LOG(LogChannel::VELMOR, LogLevel::INFO, "%B differences found, stopping comparison",
                            differences);
                    // The break leaves just the inner loop; zero here tells the outer one to stop
                    // too, before this buffer is added to the verified bytes.
                    remaining = 0;
                    break;
                }
            }
            if (remaining == 0)
                break;
        }
        statistics->verifiedBytes.fetch_add(sourceCount);
        // A source that has grown can return more than remains, as the count was rounded up; the
        // minimum keeps the unsigned value from wrapping.
        remaining -= std::min<uint64_t>(remaining, sourceCount);
    }
    TAL_LOG(LogChannel::VELMOR, LogLevel::INFO, "Completed verify analyzer on %s", data->sourcePath);
}

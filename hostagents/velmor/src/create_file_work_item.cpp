/*
 * Prepares the target of one file and settles how its content will be copied. execute opens or
 * creates the target, carries over compression and sparseness, asks change tracking about a target
 * that already existed, sets the size and finally picks the copy method. The results go into the
 * shared record in data: copyMethod, allocated ranges, changed blocks and the verify sample.
 * Change tracking has to be asked before sizing, because a disk that is copied through attached
 * devices is not sized here.
 */
#include "hostagents/velmor/src/create_file_work_item.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/file_streams.h"
#include "hostagents/platform/file_time.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/velmor/src/aligned_buffer.h"
#include "hostagents/velmor/src/file.h"
#include "hostagents/velmor/src/rct.h"
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/velmor/src/work_item_data.h"
#include "hostagents/velmor/win/api_error_message.h"
#include "hostagents/velmor/win/vl_exc.h"
#include "hostagents/velmor/win/win32.h"
#include "hostagents/zurozira/core/path_utils.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/aux/file_change_tracker.h"

#include <chrono>
#include <cwctype>
#include <random>

namespace {

const char* const kCreateFileWorkItemSource = "src\\CreateFileWorkItem";
constexpr uint64_t kOneTiB = uint64_t(1) << 40;
// One byte below 512 MiB, so with the strict comparison in chooseCopyMode a file of exactly 512
// MiB is logged.
constexpr uint64_t kLoggedLowSplashSize = 536870911;
constexpr uint64_t kVerifyBlockSize = 65536;
// Smaller files are sized without asking for a valid-data length.
constexpr uint64_t kValidDataMinimum = 4096;
constexpr uint32_t kQueryNotSupported = 1;

[[noreturn]] void throwFailedFor(const std::string& operation, const std::wstring& path, int32_t code, int line)
{
    ApiErrorMessage message(code);
    message.formatFailedFor(operation, path);
    throw VL_ExcT<2>(message, kCreateFileWorkItemSource, line);
}

// Gives the part after the last separator with any stream suffix kept: "C:\dir\a.txt:s" gives
// "a.txt:s", and "C:a.txt" gives "a.txt". Callers take a colon left in the result as the sign of a
// named stream.
std::wstring fileNameOf(const std::wstring& path)
{
    size_t separator = path.find_last_of(L"\\/");
    std::wstring name = separator == std::wstring::npos ? path : path.substr(separator + 1);
    if (separator == std::wstring::npos && name.size() >= 2 && name[1] == L':')
        name = name.substr(2); // a drive's colon names no stream
    return name;
}

// An empty prefix counts as no match, so an unset path can't match every file.
bool startsWithNoCase(const std::wstring& text, const std::wstring& prefix)
{
    if (prefix.empty() || text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::towlower(text[i]) != std::towlower(prefix[i]))
            return false;
    return true;
}

} // namespace

// Only the path's characters are lowered before the comparison, so kSuffix has to stay in lower
// case.
bool isFolderPointStream(const std::wstring& path)
{
    static const std::wstring kSuffix = L":evfolderpoint.xml";
    std::wstring name = fileNameOf(path);
    if (name.size() < kSuffix.size())
        return false;
    for (size_t i = 0; i < kSuffix.size(); ++i)
        if (std::towlower(name[name.size() - kSuffix.size() + i]) != static_cast<wint_t>(kSuffix[i]))
            return false;
    return true;
}

// The limit on draws ends the loop when the range holds fewer than count numbers: with count 16
// and last 3 only four values exist, so it stops after 64 draws.
std::set<uint64_t> makeRandomBlockSample(uint32_t count, uint64_t last, uint32_t seed)
{
    std::mt19937 generator(seed);
    std::uniform_int_distribution<uint64_t> pick(0, last);
    std::set<uint64_t> blocks;
    for (uint32_t draws = 0; blocks.size() < count && draws < 4 * count; ++draws)
        blocks.insert(pick(generator));
    // Added after the loop, so the set can hold up to count + 2 numbers; a last of 0 leaves just
    // {0}.
    blocks.insert(0);
    blocks.insert(last);
    return blocks;
}

// A taken name ends in one of three ways: a folder-point stream is opened as it stands, another
// named stream is opened if it is empty, and an ordinary file is tried again every 500 ms until
// the retries run out. The return value becomes madeEmpty in execute, which decides whether sizing
// can be skipped, so true must mean that this call created the file.
bool CreateFileWorkItem::createTarget(File& target, uint32_t flags)
{
    for (int attempt = 0;; ++attempt) {
        OpTimer openTimer = statistics->targetOpens.timer();
        if (target.open(File::kWrite, File::kCreateNew, flags, openTimer))
            return true;
        // Kept in a local because the calls below can change the last error, and the exception
        // should report why the creation failed.
        const int32_t code = SystemError().code();
        if ((code != platform::ERROR_FILE_EXISTS && code != platform::ERROR_ALREADY_EXISTS) ||
            attempt >= kCreateRetries)
            throwFailedFor("open(ReadWrite, CreateNew)", target.path(), code, __LINE__);
        const std::wstring name = fileNameOf(target.path());
        if (isFolderPointStream(target.path())) {
            if (!target.open(File::kWrite, File::kOpenExisting, flags))
                throwFailedFor("open(ReadWrite, OpenExisting)", target.path(),
                               static_cast<int32_t>(platform::getLastError()), __LINE__);
            return false;
        }
        // fileNameOf has already removed a drive's colon, so a colon here separates a file from
        // its stream.
        if (name.find(L':') != std::wstring::npos) {
            // An existing named stream is reused only while it is empty: its content is not the source's.
            FileMetadata stream;
            OpTimer statTimer;
            // Throws the code of the failed creation even when loading the metadata failed, so the
            // report says that the name was taken.
            if (!stream.loadBasic(target.path(), LoadMode::MayFail, statTimer) || stream.size != 0)
                throwFailedFor("open(ReadWrite, CreateNew)", target.path(), code, __LINE__);
            if (!target.open(File::kWrite, File::kOpenExisting, flags))
                throwFailedFor("open(ReadWrite, OpenExisting)", target.path(),
                               static_cast<int32_t>(platform::getLastError()), __LINE__);
            return false;
        }
        // The entry that holds the name may be on its way out (a delete or rename item of the same run).
        platform::sleepMs(kCreateRetryMs);
    }
}

// The order of the steps is fixed: open the target, copy its attributes, consult change tracking,
// set the size, then choose the copy method. A new file returns after sizing and never reaches
// chooseCopyMode, since it has no earlier content that a partial copy could build on.
void CreateFileWorkItem::execute()
{
    const uint64_t size = data->sourceSize;
    const bool existed = data->existed;
    // Differs from size only for a new compressed target, where the figure queried from the
    // source's handle replaces it.
    uint64_t sizeToSet = size;
    bool madeEmpty = false;
    const uint32_t flags = data->sourceMetadata.getCopyOpenFlags();
    {
        // The inner block ends both leases before chooseRctCopy closes the record's files and
        // attaches the disks.
        FileLease source = data->leaseSourceFile();
        TAL_LOG(LogChannel::VELMOR, LogLevel::TRACE, existed ? "Sizing file %W; size %Q" : "Creating file %W; size %Q",
                data->targetPath, size);
        FileLease target = data->leaseTargetFile();
        // A target that is already open is used as it is; madeEmpty then stays false and the file
        // is sized below.
        if (!target->isOpen() && existed) {
            // A target that exists by the time this item runs (renamed into place by the item before it, say).
            OpTimer openTimer = statistics->targetOpens.timer();
            if (!target->open(File::kWrite, File::kOpenExisting, flags, openTimer))
                throwFailedFor("open(ReadWrite, OpenExisting)", target->path(),
                               static_cast<int32_t>(platform::getLastError()), __LINE__);
        } else if (!target->isOpen()) {
            madeEmpty = createTarget(*target, flags);
        }

        const bool compressed = data->sourceMetadata.isCompressed();
        const bool sparse = data->sourceMetadata.isSparse();
        // The source is opened here only when its handle has to be queried: for the compressed
        // size of a new target, or for the allocated ranges of a sparse file.
        if ((!existed && compressed) || sparse) {
            OpTimer openTimer = statistics->sourceOpens.timer();
            if (!source->open(File::kRead, File::kOpenExisting, flags, openTimer))
                throwFailedFor("source::open(Read, OpenExisting)", source->path(),
                               static_cast<int32_t>(platform::getLastError()), __LINE__);
        }
        if (!existed) {
            data->sourceMetadata.save(*target, SaveMode::SaveShortName);
            if (compressed) {
                setCompression(target->handle(), platform::COMPRESSION_FORMAT_DEFAULT);
                sizeToSet = queryCompressionInformation(source->handle());
            }
        }
        if (sparse) {
            uint32_t error = 0;
            std::vector<AllocatedRange> ranges = queryAllocatedRanges(source->handle(), &error);
            // Without range support the whole file counts as one allocated range and the low
            // splash method is chosen. chooseCopyMode may still replace that method for a target
            // that existed.
            if (error == kQueryNotSupported) {
                data->allocatedRanges = {Extent{0, size}};
                data->copyMethod = 1;
            } else if (error != 0) {
                throwFailedFor("DeviceIoControl(FSCTL_QUERY_ALLOCATED_RANGES)", source->path(),
                               static_cast<int32_t>(error), __LINE__);
            } else {
                // Cleared first so that only the ranges just queried remain; a sparse file without
                // any data leaves the list empty.
                data->allocatedRanges.clear();
                for (const AllocatedRange& range : ranges)
                    data->allocatedRanges.push_back(Extent{range.offset, range.length});
            }
            setSparse(target->handle());
        }
    }

    // Tells chooseCopyMode whether tracking should have served the file; it only raises the low
    // splash message from INFO to WARN.
    bool expected = false;
    // Tracked changes make sense only on top of an earlier copy, so a new target skips this. The
    // first condition that holds wins: a restore or an ignore option rules tracking out, and
    // configured RCT ids take precedence over the bitmap.
    if (existed) {
        if (options->restore)
            copyModeReason_ = "no bitmap for restore";
        else if (options->ignoreCbt)
            copyModeReason_ = options->ignoreCbtReason.empty() ? "ignore CBT specified" : options->ignoreCbtReason;
        else if (!options->rctIds.empty())
            expected = chooseRctCopy();
        else
            expected = chooseBitmapCopy();
    }

    if (data->rctInfo && !data->useAlternatePaths) {
        // The copy ranges were planned on the virtual size; the file's own size is what will be read.
        statistics->expectedBytes.fetch_add(size);
        // With a virtual size of 100 GiB and a file of 60 GiB, the expected total falls by 40 GiB.
        // A disk copied through its attached device keeps the planned figure.
        statistics->expectedBytes.fetch_sub(data->rctVirtualSize());
    }
    if (!data->useAlternatePaths) {
        FileLease target = data->leaseTargetFile();
        OpTimer openTimer = statistics->targetOpens.timer();
        if (!target->isOpen() && !target->open(File::kWrite, File::kOpenExisting, flags, openTimer))
            throwFailedFor("open(ReadWrite, OpenExisting)", target->path(),
                           static_cast<int32_t>(platform::getLastError()), __LINE__);
        // Unbuffered access works in whole sectors, so the length is rounded up: 10000 bytes
        // become 12288.
        const bool direct = (target->flags() & File::kUnbuffered) != 0;
        // Windows refuses a valid-data length on compressed and sparse files. The last condition
        // also leaves out paths that carry the long-path prefix.
        const bool validData = sizeToSet >= kValidDataMinimum && !data->sourceMetadata.isCompressed() &&
                               !data->sourceMetadata.isSparse() &&
                               stripLongPathPrefix(target->path()) == target->path();
        // A plain file this item has just made holds nothing: every byte of it is written by the content items
        // and the metadata item sets its length after them, so a length set now would only cost two calls (the
        // length, and the status the valid-data length asks) for each file of a tree. One made sparse or
        // compressed, or one that was there before, is sized here as always.
        if (!madeEmpty || data->sourceMetadata.isCompressed() || data->sourceMetadata.isSparse())
            target->setSizeAndValidData(direct ? roundUpTo4096(sizeToSet) : sizeToSet, validData);
        if (!existed) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "Created file %W; size %Q", data->targetPath, size);
            return;
        }
        TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "Sized file %W; size %Q", data->targetPath, size);
    }
    if (existed)
        chooseCopyMode(expected);
}

// Method 2 copies only changes, 1 is low splash and 0 is a full copy. Extents on attached disks
// come first, then a reliable bitmap, then the fallbacks. With neither a bitmap nor the low splash
// option no branch runs, and copyMethod keeps the value it had, such as the 1 set for a sparse
// file whose ranges could not be queried.
void CreateFileWorkItem::chooseCopyMode(bool expected)
{
    const uint64_t size = data->sourceSize;
    std::shared_ptr<ChangeBitmap> bitmap = data->getChangeBitmap();
    if (data->useAlternatePaths && data->changedBlocks.kind == ChangedBlocks::Extents) {
        uint64_t changed = 0, unmapped = 0;
        for (const Extent& extent : data->changedBlocks.extents)
            changed += extent.length;
        for (const Extent& extent : data->unmapExtents)
            unmapped += extent.length;
        const uint64_t virtualSize = data->rctVirtualSize();
        TAL_LOG(LogChannel::VELMOR, LogLevel::INFO,
                "Performing incremental copy for %s (%s => %s); size %Q (%s); RCT; %u extents (%s; unmap %s)",
                displayPath(), data->alternateSourcePath, data->alternateTargetPath, virtualSize,
                formatByteSize(virtualSize), data->changedBlocks.extents.size(), formatByteSize(changed),
                formatByteSize(unmapped));
        data->copyMethod = 2;
        makeRandomVerifySample();
    } else if (bitmap && bitmap->isReliable()) {
        // The logged amount counts whole grains, so it is an upper bound: 40 bits at 64 KiB report
        // 2.5 MiB however little changed in each.
        const uint64_t setBits = countBitmapBits(*bitmap);
        LOG_INFO("Performing incremental copy for %s; size %Q (%s); BitmapId 0x%016x; grain size %Qk; created %s; %u "
                 "bits set (%s)",
                 displayPath(), size, formatByteSize(size), bitmap->bitmapId(), bitmap->blockSize() / 1024,
                 formatFileTime(makeFileTime(bitmap->creationTime())), setBits,
                 formatByteSize(setBits * bitmap->blockSize()));
        data->copyMethod = 2;
        makeRandomVerifySample();
    } else if (bitmap && options->lowSplash) {
        LOG_WARN("CBT is not reliable, performing low splash copy for %s; size %Q (%s)\n", displayPath(), size,
                 formatByteSize(size));
        data->copyMethod = 1;
    } else if (bitmap) {
        LOG_WARN("CBT is not reliable, performing full copy for %s; size %Q (%s)\n", displayPath(), size,
                 formatByteSize(size));
        data->copyMethod = 0;
    } else if (options->lowSplash) {
        data->copyMethod = 1;
        // Low splash copies are logged only when files were named explicitly or the file has at
        // least 512 MiB; the method applies either way.
        if (!options->fileSet.specifiedFiles().empty() || size > kLoggedLowSplashSize)
            TAL_LOG(LogChannel::VELMOR, expected ? LogLevel::WARN : LogLevel::INFO,
                    "Performing low splash copy for %s; size %d (%s) [%s]", displayPath(), size, formatByteSize(size),
                    copyModeReason_);
    }
}

// The numbers are 64 KiB blocks within one chunk, not within the file. A chunk of 1 MiB has blocks
// 0 to 15; one smaller than 64 KiB yields only block 0.
void CreateFileWorkItem::makeRandomVerifySample()
{
    const uint32_t count = data->sourceSize <= kOneTiB ? 16 : 8;
    const uint64_t blocksPerChunk = options->chunkSize / kVerifyBlockSize;
    const uint64_t last = blocksPerChunk > 0 ? blocksPerChunk - 1 : 0;
    // The clock in seconds is the seed, so later runs check different blocks, while files prepared
    // within the same second can share a sample.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(platform::clock().now().time_since_epoch());
    data->setRandomVerifyBlocks(makeRandomBlockSample(count, last, static_cast<uint32_t>(seconds.count())));
}

// False means only that the tracker does not know the file. True says nothing about success: it is
// also returned when no usable bitmap was found, and the record is filled only on the last path.
bool CreateFileWorkItem::chooseBitmapCopy()
{
    std::wstring path = data->sourcePath;
    // The tracker knows live paths, so a path inside the snapshot is mapped back. With snapshot
    // path "S:\snap" and source path "E:\", "S:\snap\dir\a" leaves "\dir\a", loses its leading
    // separator and becomes "E:\dir\a".
    if (options->snapshotJob && !options->snapshotPath.empty() && options->snapshotPath != options->sourcePath &&
        startsWithNoCase(path, options->snapshotPath)) {
        // The live name the tracker knows: one separator between a root such as "E:\" and the rest.
        std::wstring rest = path.substr(options->snapshotPath.size());
        const std::wstring& root = options->sourcePath;
        if (!root.empty() && (root.back() == L'\\' || root.back() == L'/') && !rest.empty() &&
            (rest.front() == L'\\' || rest.front() == L'/'))
            rest.erase(0, 1);
        path = root + rest;
    }

    FileChangeTracker& tracker = getFileChangeTracker();
    tracker.queryTrackedFiles();
    if (!tracker.isTracked(path)) {
        copyModeReason_ = "not tracked";
        return false;
    }
    BitmapEntry entry;
    const char* reason = "";
    // The previous snapshot's time wins when it is set; zero means there is none, and the last
    // backup date is used.
    const int64_t since = options->previousSnapshotTime != 0 ? options->previousSnapshotTime : options->lastBackupDate;
    if (!tracker.selectBitmap(path, entry, since, reason)) {
        copyModeReason_ = reason ? reason : "";
        return true;
    }
    std::shared_ptr<ChangeBitmap> bitmap = tracker.getChangedBlocks(path, entry);
    if (!bitmap)
        return true;
    // An unreliable bitmap is not stored, so this path can't lead to an incremental copy that
    // misses changes.
    if (!bitmap->isReliable()) {
        copyModeReason_ = "unreliable";
        return true;
    }
    const uint64_t grain = bitmap->blockSize();
    data->setChangedBlocks(ChangedBlocks{ChangedBlocks::Bitmap, bitmap, {}});
    // Rounded up so that a partial last grain gets its own entry: 1000000 bytes at 65536 per grain
    // need 16. A grain of zero gives an empty map instead of a division by zero.
    data->initBlockMap(grain ? (data->sourceSize + grain - 1) / grain : 0);
    return true;
}

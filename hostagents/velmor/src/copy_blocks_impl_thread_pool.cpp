/*
 * Runs a buffered copy as stages on pool threads: a reader and a writer, with a comparer between
 * them for low splash. Pieces go round in a circle: acquireCopyOp takes a free one from bufferQ_
 * or makes it, the reader fills it, writeQ_ (after compareQ_ in low splash) brings it to the
 * writer, and the writer's guard returns it to bufferQ_. A stage that ends closes its output
 * queue, and this ends the next stage. When one throws, copyBytes aborts the three queues, waits
 * for the others and rethrows the first error.
 */
#include "hostagents/velmor/src/copy_blocks_impl_thread_pool.h"

#include "hostagents/platform/last_error.h"
#include "hostagents/velmor/src/file.h"
#include "hostagents/velmor/src/thread_pool.h"
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/velmor/src/velmor_statistics.h"
#include "hostagents/velmor/src/work_item.h"
#include "hostagents/velmor/src/work_item_data.h"
#include "hostagents/velmor/win/api_error_message.h"
#include "hostagents/velmor/win/vl_exc.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <list>
#include <mutex>
#include <random>

namespace {

const char* const kCopyBlocksImplThreadPoolSource = "src\\CopyBlocksImplThreadPool";

// Pools of copiers that have ended, handed to the next copier first in, first out, so that a copy of many small
// ranges does not start and join threads each time. Destroyed, and their threads joined, at program exit.
struct IdleCopyPools {
    std::mutex mutex;
    std::list<std::unique_ptr<ThreadPool>> pools;
};

IdleCopyPools& idleCopyPools()
{
    // Made at the first call; the language guarantees that threads arriving together make just
    // one.
    static IdleCopyPools idle;
    return idle;
}

using CopyOpPtr = CopyBlocksImplThreadPool::CopyOpPtr;
using CopyOpQueue = CopyBlocksImplThreadPool::CopyOpQueue;

// A stage's hold on one piece: handed on to the next stage's queue, or else back to the free pieces when the stage
// leaves it (end of data, an error, an exception). A put refused by a closed queue drops the piece: the pipeline
// is ending.
class CopyOpGuard {
public:
    // The guard holds its own reference to the piece. The stage keeps using its op pointer while
    // the guard settles where the piece goes next.
    CopyOpGuard(CopyOpPtr op, CopyOpQueue& bufferQ, CopyOpQueue* next = nullptr)
        : op_(std::move(op)), bufferQ_(bufferQ), next_(next)
    {}
    ~CopyOpGuard()
    {
        // Still set unless handOn ran. The writer never calls handOn, so for it this is the normal
        // way a piece becomes free again.
        if (op_)
            bufferQ_.put(std::move(op_));
    }
    CopyOpGuard(const CopyOpGuard&) = delete;
    CopyOpGuard& operator=(const CopyOpGuard&) = delete;

    void handOn()
    {
        // Needs a guard that was made with a next queue; one made without has a null pointer here.
        next_->put(std::move(op_));
        // Cleared also when the queue refused the piece, so the destructor cannot put it back a
        // second time.
        op_.reset();
    }

private:
    CopyOpPtr op_;
    CopyOpQueue& bufferQ_;
    CopyOpQueue* next_;
};

// Closes a stage's output queue however the stage ends, so that the next stage never waits for data that will not
// come.
class CloseOnExit {
public:
    explicit CloseOnExit(CopyOpQueue& queue) : queue_(queue) {}
    ~CloseOnExit() { queue_.close(); }
    CloseOnExit(const CloseOnExit&) = delete;
    CloseOnExit& operator=(const CloseOnExit&) = delete;

private:
    CopyOpQueue& queue_;
};

[[noreturn]] void throwTestHook(const char* stage, const char* remainingName, uint64_t done, uint64_t throwAt,
                                const char* hook, const std::wstring& path, int line)
{
    TAL_LOG(LogChannel::VELMOR, LogLevel::WARN,
            "%s: throwing exception per specified test hook (bytes %s: %d throw bytes: %d)\n", stage, remainingName,
            done, throwAt);
    ApiErrorMessage message(static_cast<int32_t>(platform::getLastError()));
    message.formatFailedFor(hook, path);
    throw VL_ExcT<2>(message, kCopyBlocksImplThreadPoolSource, line);
}

} // namespace

CopyBlocksImplThreadPool::CopyBlocksImplThreadPool(std::shared_ptr<WorkItemData> data, uint64_t offset, uint64_t length)
    : CopyBlocksImpl(std::move(data), offset, length), bufferQ_(CopyOpQueue::Circular, kQueueCapacity),
      compareQ_(CopyOpQueue::Circular, kQueueCapacity), writeQ_(CopyOpQueue::Circular, kQueueCapacity),
      futureQ_(BlockingQueue<std::shared_ptr<detail::Task<void>>>::List, 0)
{}

ThreadPool& CopyBlocksImplThreadPool::pool()
{
    // copyBytes comes here before any stage runs, so the call from readBytesLowSplash_Impl on a
    // pool thread finds pool_ set and does not change it.
    if (pool_)
        return *pool_;
    IdleCopyPools& idle = idleCopyPools();
    {
        // The lock covers just the list; starting the threads of a new pool happens outside it and
        // does not hold up other copiers.
        std::lock_guard<std::mutex> hold(idle.mutex);
        if (!idle.pools.empty()) {
            pool_ = std::move(idle.pools.front());
            idle.pools.pop_front();
        }
    }
    if (!pool_)
        pool_ = std::make_unique<ThreadPool>(kPoolThreads, ThreadPool::JobQueue::List, 0);
    return *pool_;
}

CopyBlocksImplThreadPool::~CopyBlocksImplThreadPool()
{
    // A copy the kernel made alone never took a pool.
    if (!pool_)
        return;
    std::unique_ptr<ThreadPool> pool = std::move(pool_);
    // Every stage has been collected by copyBytes; the pause lets the workers finish the job wrappers around them
    // and park, after which the pool is as new.
    pool->pause();
    // Has to come before the pool enters the list: another copier can take the pool as soon as the
    // lock is released, and no job of this copier may still be in it.
    pool->quiesce();
    IdleCopyPools& idle = idleCopyPools();
    std::lock_guard<std::mutex> hold(idle.mutex);
    idle.pools.push_back(std::move(pool));
}

size_t CopyBlocksImplThreadPool::idlePoolCount()
{
    IdleCopyPools& idle = idleCopyPools();
    std::lock_guard<std::mutex> hold(idle.mutex);
    return idle.pools.size();
}

void CopyBlocksImplThreadPool::copyFullBuffered(File& source, File& target, uint64_t offset, uint64_t length,
                                                bool countExamined)
{
    // The reader of an earlier copy closed this queue, and it must be open again before the stages
    // start. An incremental copy comes here once for each run that needs the buffers. bufferQ_ is
    // not reset and keeps its free pieces for the next run.
    writeQ_.reset();
    copyBytes(
        {[this, &target, offset, length] { writeBytes_Impl(target, offset, length); },
         [this, &source, offset, length, countExamined] { readBytes_Impl(source, offset, length, countExamined); }});
}

void CopyBlocksImplThreadPool::CopyLowSplash(File& source, File& target, uint64_t offset, uint64_t length)
{
    const std::string path = toDisplayPath(data_->sourcePath);
    TAL_LOG(LogChannel::VELMOR, LogLevel::TRACE, "Copying %s, byte range %Q - %Q", path, offset, offset + length);
    // Both queues behind the reader were closed by an earlier copy's stages, the first by the
    // reader and the second by the comparer.
    compareQ_.reset();
    writeQ_.reset();
    copyBytes({[this, &source, &target] { compareBytes_Impl(source, target); },
               [this, &target, offset, length] { writeBytes_Impl(target, offset, length); },
               [this, &source, offset, length] { readBytesLowSplash_Impl(source, offset, length); }});
    TAL_LOG(LogChannel::VELMOR, LogLevel::TRACE, "Completed copying %s, byte range %Q - %Q", path, offset,
            offset + length);
}

void CopyBlocksImplThreadPool::abortPipeline()
{
    // Each queue may have a stage waiting on it, before or behind the one that failed, so all
    // three are aborted. A reader waiting for a free piece then gets null from acquireCopyOp and
    // leaves without an error of its own.
    bufferQ_.abort();
    compareQ_.abort();
    writeQ_.abort();
}

void CopyBlocksImplThreadPool::copyBytes(const std::vector<Stage>& stages)
{
    futureQ_.reset();
    std::exception_ptr first;
    size_t submitted = 0;
    for (const Stage& stage : stages) {
        try {
            pool().submit(stage, futureQ_);
            ++submitted;
        } catch (...) {
            // The stages already running must not wait for a partner that never comes.
            if (!first) {
                // The loop goes on after a failure: stages submitted later meet the aborted queues
                // and come to an end, and the count of submitted stages stays right.
                first = std::current_exception();
                abortPipeline();
            }
        }
    }
    // Every submitted stage is collected, also after a failure, so that none still runs when the copy returns.
    for (size_t collected = 0; collected < submitted; ++collected) {
        try {
            std::shared_ptr<detail::Task<void>> task;
            if (!futureQ_.take(task)) {
                ApiErrorMessage message(0);
                message.formatText("copyBytes: FutureQueue take failed when it shouldn't have");
                throw VL_ExcT<0>(message, kCopyBlocksImplThreadPoolSource, __LINE__);
            }
            // Rethrows here what the stage threw. The first exception is kept and the queues are
            // aborted, so that the other stages can end and be collected; later exceptions are
            // dropped.
            task->get();
        } catch (...) {
            if (!first) {
                first = std::current_exception();
                abortPipeline();
            }
        }
    }
    // Thrown only now because the stages hold references to this object and to the caller's source
    // and target, which may be gone once the exception has left.
    if (first)
        std::rethrow_exception(first);
}

CopyBlocksImplThreadPool::CopyOpPtr CopyBlocksImplThreadPool::acquireCopyOp()
{
    CopyOpPtr op;
    // Below the limit a free piece is preferred and a new one is made only when none is waiting.
    // At the limit the reader blocks until the writer returns a piece, which bounds the memory and
    // holds a fast reader to the writer's speed. One reader runs at a time, so copyOpsMade_ needs
    // no lock.
    if (copyOpsMade_ < kMaxCopyOps) {
        const int taken = bufferQ_.tryTake(op);
        if (taken == CopyOpQueue::EmptyAndOpen) {
            op = std::make_shared<CopyOp>();
            op->source = std::make_shared<AlignedBuffer>(kPieceSize, AlignedBuffer::Fill::Uninitialized);
            // Only a comparing copy needs the second buffer; a full copy saves its memory.
            if (data_->copyMethod == 1)
                op->target = std::make_shared<AlignedBuffer>(kPieceSize, AlignedBuffer::Fill::Uninitialized);
            ++copyOpsMade_;
        } else if (taken == CopyOpQueue::EmptyAndClosed) {
            // An aborted queue means that another stage failed, and its error is the one to
            // report. A queue closed in any other way breaks the pipeline's rule that free pieces
            // keep going round, so that is thrown.
            if (bufferQ_.isAborted())
                return nullptr;
            ApiErrorMessage message(0);
            message.formatText("bufferQ is closed when it shouldn't be (tryTake)");
            throw VL_ExcT<0>(message, kCopyBlocksImplThreadPoolSource, __LINE__);
        }
    } else if (!bufferQ_.take(op)) {
        if (bufferQ_.isAborted())
            return nullptr;
        ApiErrorMessage message(0);
        message.formatText("bufferQ is closed when it shouldn't be (take)");
        throw VL_ExcT<0>(message, kCopyBlocksImplThreadPoolSource, __LINE__);
    }
    // A used piece still carries its last values; a same left at true would make the writer skip
    // new data.
    op->byteCount = 0;
    op->targetCount = 0;
    op->same = false;
    return op;
}

void CopyBlocksImplThreadPool::readBytes_Impl(File& source, uint64_t offset, uint64_t length, bool countExamined)
{
    CloseOnExit closeWrites(writeQ_);
    const VelmorOptions* options = VelmorOptions::instance();
    const bool simulateEof = options->simulateEofRead;
    const bool zeroTest = options->blockDeviceCopy && options->zeroCopyTarget;
    const bool hook = options->forceExceptionSourceRead;
    const uint64_t throwAt = hook ? throwAfterRandomBytes(length) : 0;
    // The reads below follow the file pointer, so it has to stand at the range's start and be
    // moved by no one else during the copy.
    source.seek(offset);

    uint64_t remaining = length;
    while (remaining > 0) {
        const uint64_t position = offset + length - remaining;
        CopyOpPtr op = acquireCopyOp();
        if (!op)
            break;
        // From here on each break or exception gives the piece back to bufferQ_.
        CopyOpGuard guard(op, bufferQ_, &writeQ_);
        if (hook && remaining <= throwAt)
            throwTestHook("CopyBlocksImplThreadPool::readBytes_Impl", "remaining", remaining, throwAt,
                          "TestHookForceExceptionSourceRead", source.path(), __LINE__);
        const uint64_t asked = roundUpTo4096(std::min<uint64_t>(op->source->size(), remaining));
        uint32_t got = 0;
        OpTimer timer = statistics_->sourceReads.timer();
        if (source.read(op->source->data(), static_cast<uint32_t>(asked), &got, timer)) {
            op->byteCount = got;
        } else {
            SystemError error;
            if (!skipReadError(error.code(), position, asked))
                throwIoFailure(kCopyBlocksImplThreadPoolSource, __LINE__, formatIoRequest("read", asked, position),
                               source.path(), error.code());
            // The writer moves past the unreadable range; the target keeps what it held there.
            op->byteCount = asked;
            // same tells the writer to skip the piece, while byteCount still moves its position
            // across the gap.
            op->same = true;
            // Keeps the file pointer in step with position, which moves on by asked; without it
            // the next read would return data for the wrong offset.
            source.seekRelative(asked);
        }
        if (simulateEof)
            op->byteCount = 0;
        if (!checkFullRead(source, asked, op->byteCount, remaining, position, kCopyBlocksImplThreadPoolSource))
            break;
        if (countExamined)
            statistics_->examinedBytes.fetch_add(op->byteCount);
        // A piece skipped after a failed read is already same, and its buffer holds nothing worth
        // testing.
        if (zeroTest && !op->same && isAllZero(op->source->data(), op->byteCount))
            op->same = true;
        // Read before handOn, because afterwards the piece belongs to the next stage, which may
        // already be working on it.
        remaining -= std::min(remaining, op->byteCount);
        guard.handOn();
    }
}

void CopyBlocksImplThreadPool::writeBytes_Impl(File& target, uint64_t offset, uint64_t length)
{
    const VelmorOptions* options = VelmorOptions::instance();
    const bool blockDevice = options->blockDeviceCopy;
    const bool hook = options->forceExceptionTargetWrite;
    const uint64_t throwAt = hook ? throwAfterRandomBytes(length) : 0;
    // Whole sectors only where the target needs them, as the simple copier writes.
    const bool roundUp = !blockDevice && (target.flags() & File::kUnbuffered) != 0;
    uint64_t written = 0;
    uint64_t position = offset; // each piece is written at its offset: the file pointer is not used
    // Without the hook, the loop ends when the queue is closed and empty, or aborted. With it, the
    // loop ends once throwAt bytes are written or the pieces run out, and the throw after the loop
    // follows in either case.
    while (!hook || written < throwAt) {
        CopyOpPtr op;
        if (!writeQ_.take(op)) {
            if (!hook)
                return;
            break;
        }
        // No next queue: the piece goes back to bufferQ_ at the end of each turn, also when the
        // write throws.
        CopyOpGuard guard(op, bufferQ_);
        const uint64_t size = roundUp ? roundUpTo4096(op->byteCount) : op->byteCount;
        if (op->same) {
            data_->bytesSkipped.fetch_add(size);
            statistics_->lowSplashIgnoredBytes.fetch_add(size);
        } else {
            std::memset(op->source->data() + op->byteCount, 0, size - op->byteCount); // never stale bytes
            forceBlockAllocation(target, position, op->source->data(), size);
            // Comes after forceBlockAllocation, which may have put 0xFF bytes in this place.
            writePiece(target, op->source->data(), op->byteCount, size, position, kCopyBlocksImplThreadPoolSource);
            data_->bytesCopied.fetch_add(op->byteCount);
            statistics_->copiedBytes.fetch_add(op->byteCount);
            written += op->byteCount;
        }
        // Pieces carry no offset. The position is the sum of the sizes before it, which relies on
        // a single reader, comparer and writer passing the pieces first in, first out; skipped
        // pieces move it as well.
        position += size;
    }
    throwTestHook("CopyBlocksImplThreadPool::writeBytes_Impl", "copied", written, throwAt,
                  "TestHookForceExceptionTargetWrite", target.path(), __LINE__);
}

void CopyBlocksImplThreadPool::readBytesLowSplash_Impl(File& source, uint64_t offset, uint64_t length)
{
    // Stands before the opening of the compare target, which can throw: the comparer is released
    // in that case too, and it then releases the writer.
    CloseOnExit closeCompares(compareQ_);
    FileLease compare = leaseCompareTarget(kCopyBlocksImplThreadPoolSource);
    source.seek(offset);
    compare->seek(offset);
    const VelmorOptions* options = VelmorOptions::instance();
    const bool simulateEof = options->simulateEofRead;
    const bool sourceHook = options->forceExceptionSourceRead;
    const bool targetHook = options->forceExceptionTargetRead;
    const uint64_t throwAt = sourceHook || targetHook ? throwAfterRandomBytes(length) : 0;

    uint64_t remaining = length;
    while (remaining > 0) {
        if (targetHook && remaining <= throwAt)
            throwTestHook("CopyBlocksImplThreadPool::readBytesLowSplash_Impl", "remaining", remaining, throwAt,
                          "TestHookForceExceptionTargetRead", source.path(), __LINE__);
        const uint64_t position = offset + length - remaining;
        CopyOpPtr op = acquireCopyOp();
        if (!op)
            break;
        CopyOpGuard guard(op, bufferQ_, &compareQ_);
        // The piece may come from a full copy, which makes it without a target buffer.
        if (!op->target)
            op->target = std::make_shared<AlignedBuffer>(kPieceSize, AlignedBuffer::Fill::Uninitialized);
        const uint64_t asked = roundUpTo4096(std::min<uint64_t>(op->source->size(), remaining));

        // The source is read on a pool thread while this one reads the target.
        uint32_t s = 0;
        // The stages occupy three pool threads until the copy ends, so this job needs a fourth: in
        // a pool of three, the wait for it below would never end. It captures locals of this turn
        // by reference, among them s and op.
        auto sourceRead = pool().submit([&] {
            if (sourceHook && remaining <= throwAt)
                throwTestHook("CopyBlocksImplThreadPool::readBytesLowSplash_Impl/sourceRead", "remaining", remaining,
                              throwAt, "TestHookForceExceptionSourceRead", source.path(), __LINE__);
            OpTimer timer = statistics_->sourceReads.timer();
            if (!source.read(op->source->data(), static_cast<uint32_t>(asked), &s, timer))
                throwIoFailure(kCopyBlocksImplThreadPoolSource, __LINE__, formatIoRequest("read", asked, position),
                               source.path(), static_cast<int32_t>(platform::getLastError()));
        });
        uint32_t t = 0;
        OpTimer timer = statistics_->targetReads.timer();
        const bool targetRead = compare->read(op->target->data(), static_cast<uint32_t>(asked), &t, timer);
        // Taken right after the read, because the wait for the source read could change this
        // thread's last error.
        const int32_t targetError = targetRead ? 0 : static_cast<int32_t>(platform::getLastError());
        // The source read fills this piece's buffer: it must have ended before the stage goes on or leaves.
        if (!targetRead) {
            // When both reads fail, the target's error is reported and the source's is dropped.
            try {
                sourceRead->get();
            } catch (...) {}
            throwIoFailure(kCopyBlocksImplThreadPoolSource, __LINE__, formatIoRequest("read", asked, position),
                           compare->path(), targetError);
        }
        // Rethrows a failed source read. The job builds that exception itself, since the last
        // error belongs to the thread that made the call.
        sourceRead->get();

        const uint64_t sourceCount = simulateEof ? 0 : s;
        if (!checkLowSplashPiece(source, *compare, asked, sourceCount, t, remaining, position,
                                 kCopyBlocksImplThreadPoolSource))
            break;
        statistics_->examinedBytes.fetch_add(sourceCount);
        remaining -= std::min(remaining, sourceCount);
        op->byteCount = sourceCount;
        op->targetCount = t;
        guard.handOn();
    }
}

void CopyBlocksImplThreadPool::compareBytes_Impl(File& /*source*/, File& /*target*/)
{
    CloseOnExit closeWrites(writeQ_);
    CopyOpPtr op;
    // Ends when the reader has closed the queue and the waiting pieces are used up, or when the
    // pipeline is aborted. The comparison works on the two buffers alone and touches neither file.
    while (compareQ_.take(op)) {
        CopyOpGuard guard(op, bufferQ_, &writeQ_);
        // A target shorter than the source holds only part of the piece: the rest differs, whatever the buffer
        // still holds from an earlier piece.
        op->same =
            op->targetCount >= op->byteCount && std::memcmp(op->source->data(), op->target->data(), op->byteCount) == 0;
        // Equal pieces are passed on too; the writer needs them to count the skipped bytes and to
        // keep its position.
        guard.handOn();
    }
}

uint64_t CopyBlocksImplThreadPool::throwAfterRandomBytes(uint64_t length)
{
    std::random_device device;
    std::mt19937 generator(device());
    // The upper bound is at least 1 because the distribution requires that it not be below the
    // lower one. The readers compare the result with the bytes left, the writer with the bytes
    // written: for a length of 1000 and a result of 300, a reader throws once 300 bytes or fewer
    // remain, and the writer once 300 or more are written.
    std::uniform_int_distribution<uint64_t> distribution(1, std::max<uint64_t>(length, 1));
    return distribution(generator);
}

#pragma once
// The pipelined block copier: a reader, in low splash a compare stage, and a writer run at once on a pool of four
// threads and hand pieces of at most 512 KiB to each other through queues, so that reading the source, reading the
// target and writing the target overlap. The calling worker waits until every stage has ended; the first failure
// of any stage ends them all and is the one the copy throws.
#include "hostagents/velmor/src/aligned_buffer.h"
#include "hostagents/velmor/src/blocking_queue.h"
#include "hostagents/velmor/src/copy_blocks_impl.h"
#include "hostagents/velmor/src/task.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class ThreadPool;

class CopyBlocksImplThreadPool : public CopyBlocksImpl {
public:
    static constexpr size_t kPieceSize = 512 * 1024;
    // Five pieces bound a copier's memory; the queues hold more than that, so a put never waits.
    static constexpr uint32_t kMaxCopyOps = 5;
    static constexpr uint64_t kQueueCapacity = 25;
    static constexpr size_t kPoolThreads = 4;

    // One piece in flight. Only the stage that took it from a queue touches it.
    struct CopyOp {
        uint64_t byteCount = 0;   // bytes of the piece: what was read from the source
        uint64_t targetCount = 0; // low splash: what was read from the target
        bool same = false;        // the writer leaves it unwritten: equal, all zero, or an unreadable range
        std::shared_ptr<AlignedBuffer> source;
        std::shared_ptr<AlignedBuffer> target; // low splash only
    };
    using CopyOpPtr = std::shared_ptr<CopyOp>;
    using CopyOpQueue = BlockingQueue<CopyOpPtr>;
    using Stage = std::function<void()>;

    CopyBlocksImplThreadPool(std::shared_ptr<WorkItemData> data, uint64_t offset, uint64_t length);
    // Parks the pool's threads, when it took one, and keeps it for the next copier.
    ~CopyBlocksImplThreadPool() override;

    void CopyLowSplash(File& source, File& target, uint64_t offset, uint64_t length) override;

    // Pools waiting for a copier (for tests and diagnostics).
    static size_t idlePoolCount();

protected:
    void copyFullBuffered(File& source, File& target, uint64_t offset, uint64_t length, bool countExamined) override;

    // The stages; each runs on a pool thread, returns at the end of its data and throws on failure.
    virtual void readBytes_Impl(File& source, uint64_t offset, uint64_t length, bool countExamined);
    virtual void writeBytes_Impl(File& target, uint64_t offset, uint64_t length);
    virtual void readBytesLowSplash_Impl(File& source, uint64_t offset, uint64_t length);
    virtual void compareBytes_Impl(File& source, File& target);
    // Runs the stages on the pool and waits for all of them; rethrows the first failure.
    virtual void copyBytes(const std::vector<Stage>& stages);

    // The next free piece, emptied; null once the pipeline was aborted.
    CopyOpPtr acquireCopyOp();
    // Where a test hook throws: uniform in [1, length].
    static uint64_t throwAfterRandomBytes(uint64_t length);

    CopyOpQueue bufferQ_;
    CopyOpQueue compareQ_;
    CopyOpQueue writeQ_;

private:
    void abortPipeline();
    // The copier's pool, taken at its first stage (a copy the kernel makes whole needs none): an idle pool of an
    // earlier copier, or a new one.
    ThreadPool& pool();

    std::unique_ptr<ThreadPool> pool_;
    uint32_t copyOpsMade_ = 0;
    // Finished stages, in the order they finish. A member rather than a local, so that a pool thread that has just
    // handed its stage over never touches a queue that is gone.
    BlockingQueue<std::shared_ptr<detail::Task<void>>> futureQ_;
};

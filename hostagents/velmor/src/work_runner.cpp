/*
 * Starts the I/O workers, then the producer thread, and sleeps until the producer is done or a
 * worker has failed. Both ways lead through joinThreads, which closes the queue and waits for the
 * threads before the result is read. The threads report through workerFailure_, producerResult_
 * and producerDone_, written under mutex_ and announced on condition_. The queue is given up at
 * the end, so a runner serves one run.
 */
#include "hostagents/velmor/src/work_runner.h"

#include "hostagents/velmor/src/cifs_authenticate.h"
#include "hostagents/velmor/src/exit_codes.h"
#include "hostagents/velmor/src/hardlink_map.h"
#include "hostagents/velmor/src/ignored_error_exception.h"
#include "hostagents/velmor/src/shutdown_exception.h"
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/velmor/src/work_item_execution.h"
#include "hostagents/velmor/src/work_producer.h"
#include "hostagents/velmor/src/work_producer_factory.h"
#include "hostagents/velmor/src/work_queue.h"
#include "hostagents/velmor/win/vl_exc.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <exception>

namespace {


} // namespace

WorkRunner::WorkRunner() : WorkRunner(createWorkProducer) {}

WorkRunner::WorkRunner(ProducerFactory factory)
    : ioThreadCount_(static_cast<uint16_t>(VelmorOptions::instance()->ioThreads)), factory_(std::move(factory)),
      queue_(std::make_shared<WorkQueue>())
{}

// Matters when run is left by an exception, such as one from the factory with workers already
// started: destroying a joinable std::thread would terminate the process.
WorkRunner::~WorkRunner() { joinThreads(); }

int32_t WorkRunner::run()
{
    HardlinkMap::discard();
    TAL_LOG(LogChannel::VELMOR, LogLevel::INFO, "Allocating %u I/O threads", ioThreadCount_);
    for (uint16_t i = 0; i < ioThreadCount_; ++i)
        threads_.emplace_back(&WorkRunner::workerLoop, this);
    producer_ = factory_(queue_);
    threads_.emplace_back(&WorkRunner::producerLoop, this);
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // A worker that ends with code 0 also notifies; the predicate then sends this thread back
        // to sleep.
        condition_.wait(lock, [this] { return workerFailure_.load() != 0 || producerDone_; });
        if (workerFailure_.load() != 0)
            producer_->requestStop();
    }
    // After a normal end the workers first drain the closed queue. After a failure, closing also
    // frees a producer blocked in add on a full queue.
    joinThreads();

    uint64_t idle = queue_->idleMicroseconds();
    uint64_t elapsed = queue_->elapsedMicroseconds();
    // Idle 1500000 of 6000000 microseconds gives 25.0%, logged as 1 out of 6 seconds because the
    // divisions by 1000000 truncate.
    double percent = elapsed == 0 ? 0.0 : static_cast<double>(idle) / static_cast<double>(elapsed) * 100.0;
    LOG_INFO("Work queue was empty for %Q out of %Q seconds (%.1f%% of the time)\n", idle / 1000000, elapsed / 1000000,
             percent);
    queue_.reset();

    std::lock_guard<std::mutex> lock(mutex_);
    return workerFailure_.load() != 0 ? workerFailure_.load() : producerResult_;
}

void WorkRunner::joinThreads()
{
    if (queue_)
        queue_->close();
    for (std::thread& thread : threads_) {
        if (thread.joinable())
            thread.join();
    }
    if (!threads_.empty()) {
        LOG_TRACE("All worker threads have finished\n");
        threads_.clear();
    }
}

void WorkRunner::workerLoop()
{
    LOG_TRACE("%t: Worker thread started\n");
    // A nonzero code skips the loop and is recorded below as this worker's failure.
    int32_t code = CifsAuthenticate::instance()->impersonate();
    while (code == 0) {
        if (workerFailure_.load() != 0) {
            LOG_DEBUG("%t: Worker thread exiting because another worker thread failed\n");
            break;
        }
        std::shared_ptr<WorkItem> item;
        if (!queue_->get(item)) {
            LOG_TRACE("%t: Queue has been closed, worker thread exiting\n");
            break;
        }
        // Tested again because get may have blocked for long; the item just taken is then dropped
        // without being run.
        if (workerFailure_.load() != 0) {
            LOG_DEBUG("%t: Worker thread exiting because another worker thread failed\n");
            break;
        }
        WorkItemResult result = runWorkItem(*item, workerFailure_);
        // Releasing the item takes its id out of flight; the next get finds its dependants ready and wakes another
        // worker for each one more.
        WorkQueue::release(item);
        if (result.outcome == WorkItemOutcome::Fatal)
            code = result.code;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Keeps the first failure: a later one finds a nonzero value and leaves it.
        if (workerFailure_.load() == 0)
            workerFailure_.store(code);
    }
    condition_.notify_all();
    // A release wakes nobody because its thread is expected to call get again. A worker that
    // leaves after a fatal item does not, so the others are told to look for items that became
    // ready.
    queue_->wakeAllWorkers();
}

void WorkRunner::producerLoop()
{
    LOG_TRACE("%t: Producer thread started\n");
    int32_t result = -1;
    try {
        int32_t impersonation = CifsAuthenticate::instance()->impersonate();
        // Goes through the ShutdownException handler below, like one raised by the producer
        // itself.
        if (impersonation != 0)
            throw ShutdownException(impersonation);
        result = kExitInternalError;
        result = producer_->run();
        if (result != 0)
            LOG_WARN("%t: WorkProducer::run() failed: %d\n", result);
    } catch (const VL_Exc& e) {
        if (SystemError::normalizeErrorCode(e.getErrorCode()) == kErrorFileCorrupt) {
            result = kExitCorruptTarget;
        } else {
            result = kExitInternalError;
            LOG_WARN("Error: %t: WorkProducer::run() failed: %s\n", e.getMessage());
        }
    } catch (const IgnoredErrorException& e) {
        result = e.exitCode();
        LOG_WARN("Error: WorkProducer::run() failed: %s\n", e.what());
    } catch (const ShutdownException& e) {
        result = e.exitCode();
        LOG_WARN("Error: %t: WorkProducer::run() failed: %s\n", e.what());
    } catch (const std::exception& e) {
        result = -1;
        LOG_WARN("Error: %t: WorkProducer::run() failed: %s\n", e.what());
    } catch (...) {
        // An exception that left the thread's function would terminate the process, hence the
        // catch-all.
        result = -1;
        LOG_WARN("Error: %t: WorkProducer::run() threw an unknown exception\n");
    }
    LOG_TRACE("%t: Producer thread has completed\n");
    {
        // Result and flag change under one lock, so run cannot see producerDone_ with an old
        // result or miss the wake-up between its test and its sleep.
        std::lock_guard<std::mutex> lock(mutex_);
        producerResult_ = result;
        producerDone_ = true;
    }
    condition_.notify_all();
}

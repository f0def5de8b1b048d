#pragma once
// One attempt of the copy job: I/O workers take ready items from a bounded queue while one producer thread fills
// it. The run ends when the producer has finished and the workers have drained the queue, or as soon as a worker
// fails; its result is the first failing worker's exit code, else the producer's.
#include <condition_variable>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class WorkProducer;
class WorkQueue;

class WorkRunner {
public:
    using ProducerFactory = std::function<std::shared_ptr<WorkProducer>(std::shared_ptr<WorkQueue>)>;

    // Reads the I/O thread count and creates the queue; starts no thread. The factory makes the run's producer
    // (createWorkProducer unless given).
    WorkRunner();
    explicit WorkRunner(ProducerFactory factory);
    ~WorkRunner();
    WorkRunner(const WorkRunner&) = delete;
    WorkRunner& operator=(const WorkRunner&) = delete;

    // Runs the attempt once: 0 for success, otherwise a copy-engine exit code.
    int32_t run();

    uint16_t ioThreadCount() const { return ioThreadCount_; }
    // The queue, until run releases it.
    std::shared_ptr<WorkQueue> queue() const { return queue_; }

private:
    void workerLoop();
    void producerLoop();
    void joinThreads();

    uint16_t ioThreadCount_;
    ProducerFactory factory_;
    std::shared_ptr<WorkQueue> queue_;
    std::vector<std::thread> threads_;
    std::shared_ptr<WorkProducer> producer_;
    std::mutex mutex_;
    std::condition_variable condition_;
    bool producerDone_ = false;
    int32_t producerResult_ = -1;
    // Also read without the lock, as the workers' quick test.
    std::atomic<int32_t> workerFailure_{0};
};

#pragma once
// Turns the copy job's source into work items and adds them to the work queue; runs once on the runner's producer
// thread. Producers test stopRequested themselves and stop adding when the queue refuses an item.
#include <atomic>
#include <cstdint>

class WorkProducer {
public:
    virtual ~WorkProducer() = default;

    // 0 for success, otherwise a copy-engine exit code.
    virtual int32_t run() = 0;
    // Asks the producer to stop; the previous request state: 0 the first time, then 1.
    virtual int32_t requestStop() { return stopRequested.exchange(1); }

    std::atomic<int32_t> stopRequested{0};
};

#pragma once
// Stands where a producer this build does not have yet would run: the run fails with 46 and says why, so that no
// caller takes an empty run for a finished copy.
#include "hostagents/velmor/src/work_producer.h"
#include "hostagents/velmor/src/work_producer_factory.h"

#include <memory>

class UnavailableWorkProducer : public WorkProducer {
public:
    UnavailableWorkProducer(WorkProducerChoice choice, std::shared_ptr<WorkQueue> queue)
        : choice_(std::move(choice)), queue_(std::move(queue))
    {}

    int32_t run() override;
    const WorkProducerChoice& choice() const { return choice_; }

private:
    WorkProducerChoice choice_;
    std::shared_ptr<WorkQueue> queue_;
};

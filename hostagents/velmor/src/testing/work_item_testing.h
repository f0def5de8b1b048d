#pragma once
// Work items and a fixture for the tests of the work runner and its items: an item whose body is a function, a
// producer that runs a function against the queue, the engine's failures as a thrower would raise them, and fresh
// options and log levels for every test, with the log caught.
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/velmor/src/work_item.h"
#include "hostagents/velmor/src/work_producer.h"
#include "hostagents/velmor/src/work_queue.h"
#include "hostagents/velmor/win/api_error_message.h"
#include "hostagents/velmor/win/vl_exc.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/core/testing/log_capture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velmor_testing {

// An item's dependencies as a plain list, to compare with one.
inline std::vector<uint64_t> dependencyList(const WorkItem& item)
{
    return {item.dependencies().begin(), item.dependencies().end()};
}

class FunctionItem : public WorkItem {
public:
    explicit FunctionItem(std::function<void()> body, std::shared_ptr<WorkItemData> itemData = nullptr)
        : WorkItem(std::move(itemData)), body_(std::move(body))
    {}
    void execute() override
    {
        if (body_)
            body_();
    }

private:
    std::function<void()> body_;
};

class FunctionProducer : public WorkProducer {
public:
    FunctionProducer(std::shared_ptr<WorkQueue> queue, std::function<int32_t(WorkQueue&, WorkProducer&)> body)
        : queue_(std::move(queue)), body_(std::move(body))
    {}
    int32_t run() override { return body_(*queue_, *this); }

private:
    std::shared_ptr<WorkQueue> queue_;
    std::function<int32_t(WorkQueue&, WorkProducer&)> body_;
};

// "<api> failed for <path>: <error text>" with the code and, when non-zero, an explicit exit code.
inline VL_ExcT<2> engineFailure(int32_t code, const std::string& api, const std::wstring& path, int32_t exitCode = 0)
{
    ApiErrorMessage message(code, exitCode);
    message.formatFailedFor(api, path);
    return VL_ExcT<2>(message, "src\\Test", 7);
}

// Every channel at TRACE while the object lives; the earlier thresholds are put back after.
class TraceLogLevels {
public:
    TraceLogLevels()
    {
        for (int channel = 0; channel < LogChannel::COUNT; ++channel) {
            thresholds_[channel] = TalvoroLogger::instance()->threshold(channel);
            TalvoroLogger::instance()->setLevel(channel, LogLevel::TRACE, true);
        }
    }
    ~TraceLogLevels()
    {
        for (int channel = 0; channel < LogChannel::COUNT; ++channel)
            TalvoroLogger::instance()->setLevel(channel, thresholds_[channel], true);
    }
    TraceLogLevels(const TraceLogLevels&) = delete;
    TraceLogLevels& operator=(const TraceLogLevels&) = delete;

private:
    int thresholds_[LogChannel::COUNT] = {};
};

// Fresh options with the given I/O thread count, every channel at TRACE and the log caught; all put back after.
class WorkItemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VelmorOptions::release();
        options = VelmorOptions::instance();
        options->ioThreads = 4;
        levels_ = std::make_unique<TraceLogLevels>();
    }
    void TearDown() override
    {
        levels_.reset();
        VelmorOptions::release();
    }

    bool logHas(const std::string& text) { return log.text().find(text) != std::string::npos; }

    VelmorOptions* options = nullptr;
    core_testing::LogCapture log;

private:
    std::unique_ptr<TraceLogLevels> levels_;
};

} // namespace velmor_testing

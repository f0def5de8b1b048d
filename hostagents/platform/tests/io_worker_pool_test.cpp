#include "hostagents/platform/io_worker_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

namespace platform {
namespace {

// A task that waits for a later one must not keep that one from running: a busy pool takes on another worker.
TEST(IoWorkerPoolTest, AWaitingTaskDoesNotHoldUpTheNext)
{
    for (int round = 0; round < 3; ++round) {
        auto later = std::make_shared<std::promise<void>>();
        auto first = std::make_shared<std::promise<bool>>();
        std::shared_future<void> laterRan = later->get_future().share();
        std::future<bool> firstSaw = first->get_future();
        ASSERT_TRUE(IoWorkerPool::instance().run([laterRan, first] {
            first->set_value(laterRan.wait_for(std::chrono::seconds(60)) == std::future_status::ready);
        }));
        ASSERT_TRUE(IoWorkerPool::instance().run([later] { later->set_value(); }));
        ASSERT_TRUE(firstSaw.get()) << "round " << round;
    }
}

} // namespace
} // namespace platform

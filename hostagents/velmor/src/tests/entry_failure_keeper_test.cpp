/*
 * Runs five entries through one keeper with the log captured, lets entries 1 and 3 throw, and
 * checks that the first exception comes out of rethrowKept exactly once and leaves the keeper
 * empty.
 */
#include "hostagents/velmor/src/entry_failure_keeper.h"

#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/core/testing/log_capture.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {

// One bad entry does not keep the rest of its folder from being processed; the first failure is raised at the end
// and later ones are dropped.
TEST(EntryFailureKeeper, ProcessesEveryEntryThenRaisesTheFirstFailure)
{
    int trace = TalvoroLogger::instance()->threshold(LogChannel::VELMOR);
    TalvoroLogger::instance()->setLevel(LogChannel::VELMOR, LogLevel::TRACE, false);
    core_testing::LogCapture log;
    EntryFailureKeeper keeper;
    std::vector<int> processed;
    for (int entry = 0; entry < 5; ++entry) {
        keeper.run([&processed, entry] {
            processed.push_back(entry);
            if (entry == 1)
                throw std::runtime_error("first");
            // An int is not a std::exception, so the keeper has to catch whatever an entry throws,
            // not only the standard types.
            if (entry == 3)
                throw 42;
        });
    }
    EXPECT_EQ(processed, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(keeper.hasFailure());
    try {
        keeper.rethrowKept();
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "first");
    }
    // Raising the failure also clears it, so the second call below has nothing to throw.
    EXPECT_FALSE(keeper.hasFailure());
    EXPECT_NO_THROW(keeper.rethrowKept());
    std::string text = log.text();
    size_t first = text.find("Exception caught from processEntry, continuing until all work has been completed");
    EXPECT_NE(first, std::string::npos) << text;
    // The search restarts one character past the first match, so a message for entry 3 would be
    // found.
    EXPECT_EQ(text.find("Exception caught from processEntry", first + 1), std::string::npos) << "logged once";
    TalvoroLogger::instance()->setLevel(LogChannel::VELMOR, trace, false);
}

} // namespace

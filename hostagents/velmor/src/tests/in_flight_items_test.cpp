/*
 * Exercises a shared registry of ids: nextId hands one out, insert puts it in flight, remove takes
 * it out, and the queries ask about lists of ids or the total count. Because the tests share that
 * registry, they measure count against a baseline and take out what they inserted, and the waiting
 * test needs it wholly empty. Load comes from two helpers, one cycling ids through the registry
 * and one taking runs of ids whose insertion is left to the caller.
 */
#include "hostagents/velmor/src/in_flight_items.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace InFlightItems;

// Fresh ids that come and go, as the many short-lived items of a copy do around the ones it holds: up to 64 of them
// are in flight at once.
void churn(uint64_t ids)
{
    // kNoItem marks a slot that holds nothing yet, and both loops skip it.
    std::vector<uint64_t> held(64, kNoItem);
    for (uint64_t i = 0; i < ids; ++i) {
        // The slots form a ring: at i = 64 slot 0 comes round again and its first id is removed,
        // so an id stays until 63 newer ones have gone in.
        uint64_t& slot = held[i % held.size()];
        if (slot != kNoItem)
            remove(slot);
        slot = nextId();
        insert(slot);
    }
    // Empties the ring, so a call leaves count as it found it, and churn(0) does nothing at all.
    for (uint64_t id : held) {
        if (id != kNoItem)
            remove(id);
    }
}

// Consecutive ids, so that every shard of the registry holds some.
std::vector<uint64_t> takeIds(size_t n)
{
    std::vector<uint64_t> ids(n);
    for (uint64_t& id : ids)
        id = nextId();
    return ids;
}

// For kNoItem this is false, since noneInFlight skips that value.
bool inFlight(uint64_t id) { return !noneInFlight({id}); }

TEST(InFlightItemsTest, AnIdTakenEarlyIsInFlightFromItsInsertWhateverCameInBetween)
{
    // nextId and insert are separate calls: another thread's later ids may have come and gone meanwhile.
    enum class Later { None, Stay, GoMidway };
    struct Case {
        const char* name;
        uint64_t between; // ids that come and go between taking the early ones and inserting them
        Later later;      // later ids in flight while the early ones go in
    } cases[] = {
        {"nothing in between", 0, Later::None},
        {"later ids came and went", 50000, Later::None},
        {"later ids came and some stay", 50000, Later::Stay},
        {"later ids came and the last go while the early ones go in", 50000, Later::GoMidway},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = count();
        // Taken before the churn, so these ids are older than everything that passes through the
        // registry before their insert.
        const std::vector<uint64_t> early = takeIds(32);
        churn(c.between);
        std::vector<uint64_t> later;
        if (c.later != Later::None) {
            later = takeIds(32);
            for (uint64_t id : later)
                insert(id);
        }
        EXPECT_TRUE(noneInFlight(early)) << "taken, not yet inserted";
        // Latest first, as the slowest threads come last.
        for (size_t i = early.size(); i-- > 0;) {
            insert(early[i]);
            // With 32 ids this fires at i = 16, once the upper half is in; the lower half then
            // goes in after the later ids have left.
            if (i == early.size() / 2 && c.later == Later::GoMidway) {
                for (uint64_t id : later)
                    remove(id);
                // Clearing the list keeps the count and the checks below right: 32 ids are
                // expected here, against 64 when the later ones stay.
                later.clear();
            }
        }
        for (uint64_t id : early)
            EXPECT_TRUE(inFlight(id)) << id;
        EXPECT_EQ(count(), before + early.size() + later.size());

        // Removing the even positions leaves each survivor next to a removed id, so a removal that
        // touched a neighbour would show.
        for (size_t i = 0; i < early.size(); i += 2)
            remove(early[i]);
        for (size_t i = 0; i < early.size(); ++i)
            EXPECT_EQ(inFlight(early[i]), i % 2 == 1) << early[i];
        for (uint64_t id : later)
            EXPECT_TRUE(inFlight(id)) << "a later id is left alone " << id;
        for (size_t i = 1; i < early.size(); i += 2)
            remove(early[i]);
        for (uint64_t id : later)
            remove(id);
        EXPECT_TRUE(noneInFlight(early));
        EXPECT_TRUE(noneInFlight(later));
        EXPECT_EQ(count(), before);
    }
}

TEST(InFlightItemsTest, IdsLongInFlightStaySeenWhileMillionsComeAndGoAndTheRegistryStaysSmall)
{
    const size_t before = count();
    const std::vector<uint64_t> longLived = takeIds(32);
    for (uint64_t id : longLived)
        insert(id);

    // A window spanning every id made since the long-lived ones would grow with each round.
    constexpr int kRounds = 40;
    // Largest storage seen in the first 20 rounds, after two million ids; the next two million may
    // raise the peak by no more than 64.
    size_t storageAtHalf = 0;
    size_t largest = 0;
    for (int round = 1; round <= kRounds; ++round) {
        churn(100000);
        const size_t storage = storageSize();
        largest = std::max(largest, storage);
        if (round == kRounds / 2)
            storageAtHalf = largest;
        // Asks in every round, so a failure names the round in which an old id was lost, and
        // ASSERT stops there instead of repeating it.
        ASSERT_FALSE(noneInFlight({longLived.front()})) << "round " << round;
        ASSERT_FALSE(noneInFlight({longLived.back()})) << "round " << round;
    }
    EXPECT_LE(largest, storageAtHalf + 64) << "after " << kRounds / 2 << " rounds " << storageAtHalf;
    for (uint64_t id : longLived)
        EXPECT_TRUE(inFlight(id)) << id;
    EXPECT_EQ(count(), before + longLived.size());

    for (uint64_t id : longLived)
        remove(id);
    EXPECT_TRUE(noneInFlight(longLived));
    EXPECT_EQ(count(), before);
    EXPECT_LT(storageSize(), 1000u) << "what went is let go of";
}

TEST(InFlightItemsTest, RemovingWhatIsNotInFlightChangesNothing)
{
    // Every other id of a run is live: the others share their words.
    const std::vector<uint64_t> taken = takeIds(64);
    std::vector<uint64_t> live;
    for (size_t i = 0; i < taken.size(); i += 2) {
        live.push_back(taken[i]);
        insert(taken[i]);
    }
    const uint64_t gone = nextId();
    insert(gone);
    remove(gone);
    // The baseline is taken with the 32 live ids already in, so a stray removal would lower it.
    const size_t before = count();
    struct Case {
        const char* name;
        uint64_t id;
    } cases[] = {
        {"never inserted", nextId()},
        {"already removed", gone},
        {"far beyond any id taken", nextId() + 1000000000},
        {"all ones", kNoItem},
        {"a live id's neighbour", taken[11]},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        remove(c.id);
        EXPECT_TRUE(noneInFlight({c.id}));
        EXPECT_EQ(count(), before);
        // The larger live id comes first and the absent one sits in the middle: keepInFlight must
        // drop only the latter and keep the given order, not sort.
        std::vector<uint64_t> kept = {live[3], c.id, live[1]};
        keepInFlight(kept);
        EXPECT_EQ(kept, (std::vector<uint64_t>{live[3], live[1]}));
        for (uint64_t id : live)
            ASSERT_TRUE(inFlight(id)) << id;
    }
    EXPECT_FALSE(noneInFlight({kNoItem, live[0]})) << "all ones is skipped, the rest is still asked";
    for (uint64_t id : live)
        remove(id);
    EXPECT_EQ(count(), before - live.size());
}

TEST(InFlightItemsTest, TheWaitForAnEmptyRegistryEndsWhenAnIdInsertedLateGoes)
{
    std::atomic<int32_t> stop{0};
    // The wait covers the whole registry, so an id left behind would keep it from ending; ASSERT
    // leaves before the wait is started.
    ASSERT_EQ(count(), 0u) << "another test left an item";
    const uint64_t late = nextId();
    churn(50000);
    insert(late);
    // stop stays 0 throughout, so the wait can end only through the registry becoming empty. The
    // future is declared after stop, and its destructor joins the task, so the reference stays
    // valid.
    auto waiting = std::async(std::launch::async, [&] { return waitUntilEmpty(stop); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout) << "an id is in flight";
    // This has to come before get, which blocks until the wait returns.
    remove(late);
    EXPECT_TRUE(waiting.get());
    EXPECT_EQ(count(), 0u);
}

TEST(InFlightItemsTest, ThreadsInsertingAndRemovingOutOfOrderLeaveEveryIdRight)
{
    const size_t before = count();
    // Stays in flight through all the threads' work, to show that their removals do not take out
    // an id that is not theirs.
    const uint64_t held = nextId();
    insert(held);
    // Threads only add to this counter, and one check after the joins reports the total over
    // 200,000 ids (4 threads, 100 rounds of 500).
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (unsigned seed = 1; seed <= 4; ++seed) {
        threads.emplace_back([seed, &wrong] {
            // A seed per thread gives each its own repeatable shuffles, though how the threads
            // interleave still varies.
            std::mt19937 random(seed);
            for (int round = 0; round < 100; ++round) {
                std::vector<uint64_t> ids = takeIds(500);
                std::shuffle(ids.begin(), ids.end(), random);
                for (uint64_t id : ids)
                    insert(id);
                // A thread asks only about ids it took itself, so the right answer does not depend
                // on what the others are doing.
                for (uint64_t id : ids)
                    wrong += inFlight(id) ? 0 : 1;
                // A second shuffle makes the order of removal differ from the order of insertion.
                std::shuffle(ids.begin(), ids.end(), random);
                for (uint64_t id : ids) {
                    remove(id);
                    wrong += inFlight(id) ? 1 : 0;
                }
            }
        });
    }
    // Joining comes first because count is back at its baseline only when every thread is done,
    // and the threads hold a reference to wrong.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(inFlight(held));
    remove(held);
    EXPECT_EQ(count(), before);
}

} // namespace

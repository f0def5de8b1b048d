/*
 * Checks how useRctForVm combines the HyperVRCT setting, a machine's checkpoint type and earlier
 * decisions kept in a cache. The setting comes from a file under a temporary root, and a factory
 * supplies a fake service that answers from a table. Since the fake records its queries, the tests
 * can tell an answer from the cache from a fresh one, while a fake clock ages the records.
 */
#include "hostagents/zurozira/vss/backup/hyperv_rct_decision.h"

#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/hyperv/hyperv_management_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Answers the checkpoint type set per machine name (3, not found, for others) and records every query.
struct CheckpointTypes {
    std::map<std::string, int> types;
    std::vector<std::string> queries;
};

// The factory makes a new instance for each request, so the answers and the recorded queries live
// in the fixture and are only referred to here. They stay readable after an instance is gone.
class FakeManagementService : public HypervManagementService {
public:
    explicit FakeManagementService(CheckpointTypes& state) : HypervManagementService(WithoutConnection{}), state_(state) {}
    int getCheckpointType(const std::string& name, const std::string& path) override
    {
        state_.queries.push_back(name + "|" + path);
        auto found = state_.types.find(name);
        return found == state_.types.end() ? 3 : found->second;
    }

private:
    CheckpointTypes& state_;
};

class HyperVRctDecisionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(root_.path() / "drives/C/Agent/config");
        ConnectorConfig::instance()->setConfigDirectory("C:\\Agent\\config");
        // The lambda captures the fixture, so TearDown must remove the factory before the fixture
        // is destroyed.
        HypervManagementService::setFactory([this] { return std::make_unique<FakeManagementService>(hyperv_); });
        // The expectations below count only type 0 as supported; 2, 4 and the 3 given for unknown
        // names are not.
        hyperv_.types = {{"production", 0}, {"standard-old", 4}, {"disabled", 2}};
    }
    void TearDown() override
    {
        HypervManagementService::setFactory(nullptr);
        ConnectorConfig::instance()->setConfigDirectory("");
    }
    void setMode(const std::string& value)
    {
        // The file is rewritten on each call and closed at the end of the statement, before the
        // decision reads it.
        std::ofstream(root_.path() / "drives/C/Agent/config/connector.conf") << "HyperVRCT=" << value << "\n";
    }

    core_testing::TempPlatformRoot root_{"rct-decision"};
    platform::testing::FakeClock clock_;
    CheckpointTypes hyperv_;
    HyperVRctDecisionCache cache_;
};

TEST_F(HyperVRctDecisionTest, TheSettingAndTheMachineDecide)
{
    struct Case {
        const char* mode; // nullptr: no setting in the file
        const char* vm;
        bool answer;
        int supported; // -1: left as the caller set it
        size_t queries;
    } cases[] = {
        {"NEVER", "production", false, -1, 0},
        {"never", "disabled", false, -1, 0},
        {"always", "standard-old", true, 0, 1},
        {"Always", "production", true, 1, 1},
        {"auto", "production", true, 1, 1},
        {"auto", "disabled", false, 0, 1},
        {"", "production", true, 1, 1},
        {"", "missing", false, 0, 1},
        {"x", "production", true, 1, 1},
        {"x", "standard-old", false, 0, 1},
        {nullptr, "production", true, 1, 1},
        {nullptr, "disabled", false, 0, 1},
    };
    for (const Case& c : cases) {
        const std::string label = std::string(c.mode ? c.mode : "(default)") + " " + c.vm;
        // A missing file and an empty value are separate cases, though both are expected to let
        // the machine decide, as "auto" does.
        if (c.mode)
            setMode(c.mode);
        else
            std::filesystem::remove(root_.path() / "drives/C/Agent/config/connector.conf");
        // Each row needs its own cache: "production" comes up several times for the same job and
        // path, and an earlier record would answer without a query.
        HyperVRctDecisionCache cache;
        hyperv_.queries.clear();
        bool supported = true;
        bool untouched = false;
        // The flag is preset to the opposite of the expected value, so a call that does not write
        // it fails. For "always" with "standard-old" it starts true and must become false,
        // although the answer is true. In the "never" rows it starts true and must stay so.
        bool* given = c.supported == -1 ? &untouched : &supported;
        *given = c.supported == -1 ? true : !c.supported;
        EXPECT_EQ(useRctForVm(cache, "Job_1", c.vm, "C:\\VMs\\" + std::string(c.vm), given), c.answer) << label;
        if (c.supported == -1) {
            EXPECT_TRUE(untouched) << label;
            EXPECT_TRUE(cache.decisions.empty()) << label;
        } else {
            EXPECT_EQ(supported, c.supported == 1) << label;
            EXPECT_EQ(cache.decisions.size(), 1u) << label;
        }
        // An assertion and not an expectation, because the next step reads the first query.
        ASSERT_EQ(hyperv_.queries.size(), c.queries) << label;
        if (c.queries) {
            EXPECT_EQ(hyperv_.queries[0], std::string(c.vm) + "|C:\\VMs\\" + c.vm) << label;
        }
    }
}

TEST_F(HyperVRctDecisionTest, OneQueryPerJobAndMachineWithinHalfAnHour)
{
    setMode("auto");
    EXPECT_TRUE(useRctForVm(cache_, "Job_1", "production", "C:\\VMs\\p"));
    // One second short of the limit, so the record still answers and no second query is made.
    clock_.advance(1799s);
    EXPECT_TRUE(useRctForVm(cache_, "Job_1", "production", "C:\\VMs\\p"));
    EXPECT_EQ(hyperv_.queries.size(), 1u);

    // Another job, and the same name at another path, are other records.
    EXPECT_TRUE(useRctForVm(cache_, "Job_2", "production", "C:\\VMs\\p"));
    // Job, machine name and path together form the key; a change in one of them costs a query of
    // its own, which makes three in all.
    EXPECT_TRUE(useRctForVm(cache_, "Job_1", "production", "D:\\VMs\\p"));
    EXPECT_EQ(hyperv_.queries.size(), 3u);
    EXPECT_EQ(cache_.decisions.size(), 3u);

    // Without `supported`, the answer is the same; the record answers it.
    bool supported = false;
    EXPECT_TRUE(useRctForVm(cache_, "Job_2", "production", "C:\\VMs\\p", &supported));
    EXPECT_TRUE(supported);
    EXPECT_EQ(hyperv_.queries.size(), 3u);
}

TEST_F(HyperVRctDecisionTest, ARecordOlderThan1800SecondsIsRemovedByTheNextDecision)
{
    setMode("auto");
    useRctForVm(cache_, "Job_1", "old", "p");
    // One second apart, so that one later step puts the two records on either side of the limit:
    // 1801 s is removed, exactly 1800 s is kept.
    clock_.advance(1s);
    useRctForVm(cache_, "Job_1", "exact", "p");
    clock_.advance(1800s);
    // "old" is now 1801 s old, "exact" 1800 s.
    useRctForVm(cache_, "Job_1", "other", "p");
    EXPECT_EQ(cache_.decisions.count({"Job_1", "old", "p"}), 0u);
    EXPECT_EQ(cache_.decisions.count({"Job_1", "exact", "p"}), 1u);
    EXPECT_EQ(cache_.decisions.count({"Job_1", "other", "p"}), 1u);
}

TEST_F(HyperVRctDecisionTest, AStaleRecordStillAnswersItsOwnDecisionAndTheNextOneQueriesAgain)
{
    setMode("auto");
    // The name is not in the table yet, so the fake answers 3 and the decision is false.
    EXPECT_TRUE(useRctForVm(cache_, "Job_1", "vm", "p") == false);
    // The machine changes meanwhile: the record still answers while it exists.
    hyperv_.types["vm"] = 0;
    // The record is now too old, yet it is used for this answer and removed in the same call.
    // Hence the old result, still one query, and an empty cache afterwards.
    clock_.advance(1801s);
    bool supported = true;
    EXPECT_FALSE(useRctForVm(cache_, "Job_1", "vm", "p", &supported));
    EXPECT_FALSE(supported);
    EXPECT_EQ(hyperv_.queries.size(), 1u);
    EXPECT_TRUE(cache_.decisions.empty());

    // With the record gone the service is asked again, and the new type 0 turns the answer to
    // true.
    EXPECT_TRUE(useRctForVm(cache_, "Job_1", "vm", "p", &supported));
    EXPECT_TRUE(supported);
    EXPECT_EQ(hyperv_.queries.size(), 2u);
}

TEST(HyperVRctDecisionCacheTest, OneCachePerProcessEvenWhenFirstUsedByManyThreads)
{
    // The vector has its full size before the threads start and each thread writes only its own
    // element, so no lock is needed. The elements are read after all joins.
    std::vector<HyperVRctDecisionCache*> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &HyperVRctDecisionCache::instance(); });
    for (std::thread& thread : threads)
        thread.join();
    for (HyperVRctDecisionCache* cache : seen)
        EXPECT_EQ(cache, &HyperVRctDecisionCache::instance());
}

// Without a factory, no machine is known: none is taken through RCT, whatever "auto" asks.
TEST_F(HyperVRctDecisionTest, TheBuiltInServiceKnowsNoMachine)
{
    // Takes back the factory that SetUp installed, so that create() gives the built-in service,
    // which answers 3.
    HypervManagementService::setFactory(nullptr);
    EXPECT_EQ(HypervManagementService::create()->getCheckpointType("vm", "p"), 3);
    setMode("auto");
    // Starts as true, so the false expected below shows that the call wrote it.
    bool supported = true;
    EXPECT_FALSE(useRctForVm(cache_, "Job_1", "vm", "p", &supported));
    EXPECT_FALSE(supported);
}

} // namespace

/*
 * Checks how option strings of key#value pairs become log sequences, a log retention and staging
 * settings, and how the database manager holds the objects it is given. The processor tests build
 * it from a string, call init to parse it, and then read the results; new options take effect
 * through a further init. The manager tests need no init: they set a known value first, so that a
 * setting left alone can be told from one that was read. Where the return value is not enough, the
 * captured log tells the outcomes apart.
 */
#include "hostagents/zurozira/oracle/oracle_backup_mgr.h"

#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/oracle/oracle_quorlin_processor.h"
#include "hostagents/zurozira/syncers/volume_syncer.h"

#include <gtest/gtest.h>

namespace {

// ---- the Oracle log-management settings -----------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> sequencesOf(OracleQuorlinProcessor& processor)
{
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& sequence : processor.getLogSequences()) {
        // Options supply just the thread and the starting number; the end and both times must stay
        // at zero whichever case is run.
        EXPECT_EQ(sequence->endLSN, "0");
        EXPECT_EQ(sequence->beginPIT, 0u);
        EXPECT_EQ(sequence->endPIT, 0u);
        found.emplace_back(sequence->thread, sequence->beginLSN);
    }
    return found;
}

TEST(OracleQuorlinProcessor, LogSequencesFollowTheThreadCount)
{
    using Sequences = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* options;
        Sequences expected;
    };
    // A count of 0 still reads thread 1, while -1 reads none. Threads within the count that have
    // no entry are skipped, as with 3 and only lsnt2, and entries beyond it are ignored, as lsnt3
    // is with a count of 2. A count that is missing, not a number or too large for 64 bits gives
    // no sequence.
    const Case cases[] = {
        {"lsnum#0|lsnt1#120", {{"1", "120"}}},
        {"lsnum#-1|lsnt1#120", {}},
        {"lsnum#3|lsnt2#77", {{"2", "77"}}},
        {"lsnum#2|lsnt1#5|lsnt2#6|lsnt3#7", {{"1", "5"}, {"2", "6"}}},
        {"lsnt1#5", {}},
        {"lsnum#two|lsnt1#5", {}},
        {"lsnum#99999999999999999999|lsnt1#5", {}},
    };
    for (const Case& c : cases) {
        OracleQuorlinProcessor processor(c.options);
        processor.init();
        EXPECT_EQ(sequencesOf(processor), c.expected) << c.options;
    }
}

TEST(OracleQuorlinProcessor, SecondInitReplacesTheSequencesAndRebuildsTheExpression)
{
    core_testing::LogCapture log;
    OracleQuorlinProcessor processor("lsnum#1|lsnt1#10|logpurgeretention#2|logpurgeretentunit#day");
    processor.init();
    // Two days are kept as minutes: 2 * 24 * 60 = 2880. The expression divides by the minutes of a
    // day to get back to days.
    EXPECT_EQ(processor.getLogPurgeRetention(), 2880);
    EXPECT_EQ(processor.getRetentionExpression(), "2880/(24*60)");
    processor.init();
    // Still one sequence after two calls, so init starts the list afresh rather than adding to it.
    EXPECT_EQ(sequencesOf(processor), (std::vector<std::pair<std::string, std::string>>{{"1", "10"}}));
    EXPECT_NE(log.text().find("OracleQuorlinProcessor.init(): seq#=10"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("OracleQuorlinProcessor.init(): RetainMinutes=2880"), std::string::npos);

    // Thread 1 has no entry now and must vanish, and 5 hours become 5 * 60 = 300 minutes.
    processor.setOptions("lsnum#2|lsnt2#11|logpurgeretention#5|logpurgeretentunit#hour");
    processor.init();
    EXPECT_EQ(sequencesOf(processor), (std::vector<std::pair<std::string, std::string>>{{"2", "11"}}));
    EXPECT_EQ(processor.getRetentionExpression(), "300/(24*60)");

    // Options without a thread count keep the sequences.
    processor.setOptions("quorlin#true");
    processor.init();
    EXPECT_EQ(sequencesOf(processor).size(), 1u);
    EXPECT_TRUE(processor.isEnabled());
    // Options without retention keys leave the earlier expression in place too.
    EXPECT_EQ(processor.getRetentionExpression(), "300/(24*60)");
}

// ---- the managers -----------------------------------------------------------------------------------------------

TEST(OracleDbBackupMgr, StagingSizeIsTakenOnlyWhenItIsAWholeNumberOfGibibytes)
{
    // A size in bytes that no case can produce, so finding it afterwards proves that the setter
    // left the size untouched.
    constexpr uint64_t kBefore = 7;
    struct Case {
        const char* options;
        int32_t code;
        uint64_t size;
        bool warned;
    };
    // An empty value succeeds and keeps the old size, whereas a missing key returns -1 without a
    // warning and an unusable value returns -1 with one. Digits at the front are enough, so "50GB"
    // counts as 50. The limit comes from the bytes: 17179869184 is 2^34, and times 2^30 that is
    // 2^64, one more than 64 bits hold; one gibibyte less still fits.
    const Case cases[] = {
        {"stagingdisksize#0", 0, 0, false},
        {"stagingdisksize#50", 0, 50ull << 30, false},
        {"stagingdisksize#50GB", 0, 50ull << 30, false},
        {"stagingdisksize#", 0, kBefore, false},
        {"other#1", -1, kBefore, false},
        {"stagingdisksize#abc", -1, kBefore, true},
        {"stagingdisksize#-5", -1, kBefore, true},
        // Fits as a count, not once made bytes.
        {"stagingdisksize#17179869184", -1, kBefore, true},
        // Past 32 bits, read whole (its low 32 bits would be 1 GiB).
        {"stagingdisksize#4294967297", 0, 4294967297ull << 30, false},
        {"stagingdisksize#17179869183", 0, 17179869183ull << 30, false},
    };
    for (const Case& c : cases) {
        // A fresh capture for each case, so that a warning from an earlier one cannot satisfy the
        // check below.
        core_testing::LogCapture log;
        OracleDbBackupMgr manager(std::make_shared<OracleInstance>("ORCL"),
                                  std::make_shared<OracleQuorlinProcessor>(""));
        manager.setStagingSize(kBefore);
        EXPECT_EQ(manager.setStagingdiskSize(c.options), c.code) << c.options;
        EXPECT_EQ(manager.getStagingSize(), c.size) << c.options;
        EXPECT_EQ(log.text().find("WARN") != std::string::npos &&
                      log.text().find("stagingdisksize") != std::string::npos,
                  c.warned)
            << c.options << "\n"
            << log.text();
    }
}

TEST(OracleDbBackupMgr, StagingFsTypeIsKeptOnlyWhenGiven)
{
    // Only the first entry spells out the tuple type; the braces after it rely on that to be
    // understood.
    for (const auto& [options, type, line] :
         {std::tuple<std::string, std::string, std::string>{"stagingdiskfstype#NTFS", "NTFS",
                                                            "OracleBackupService: staging disk fs type: NTFS"},
          {"stagingdiskfstype#", "ReFS", "OracleBackupService: no staging disk fs type set"},
          {"", "ReFS", "OracleBackupService: no staging disk fs type set"}}) {
        core_testing::LogCapture log;
        OracleDbBackupMgr manager(std::make_shared<OracleInstance>("ORCL"),
                                  std::make_shared<OracleQuorlinProcessor>(""));
        manager.setStagingFsType("ReFS");
        // The size setter also handles the file-system type. None of these options holds a size,
        // so its return value is not looked at here.
        manager.setStagingdiskSize(options);
        EXPECT_EQ(manager.getStagingFsType(), type) << options;
        EXPECT_NE(log.text().find(line), std::string::npos) << options << "\n" << log.text();
    }
}

// The least that can be instantiated as a VolumeSyncer: it has nothing to sync, and the test uses
// it purely to watch its lifetime.
class IdleSyncer : public VolumeSyncer {
public:
    IdleSyncer() : VolumeSyncer(nullptr, {}, "", "", "", nullptr, false, "", {}) {}
    int32_t prepare() override { return 0; }
    int32_t finish() override { return 0; }
    int32_t sync() override { return 0; }
};

TEST(OracleDbBackupMgr, ASecondSyncerReleasesTheFirst)
{
    auto instance = std::make_shared<OracleInstance>("ORCL");
    auto quorlin = std::make_shared<OracleQuorlinProcessor>("");
    OracleDbBackupMgr manager(instance, quorlin);
    EXPECT_EQ(manager.getVolumeSyncer(), nullptr);
    auto first = std::make_shared<IdleSyncer>();
    std::weak_ptr<VolumeSyncer> firstSeen = first;
    // Moved, not copied, so that the test keeps no strong reference; otherwise the first syncer
    // would outlive its replacement and the expiry check below would fail.
    manager.setVolumeSyncer(std::move(first));
    EXPECT_FALSE(firstSeen.expired());
    auto second = std::make_shared<IdleSyncer>();
    // Passed as a copy this time, because the pointer is still needed for the comparison below.
    manager.setVolumeSyncer(second);
    EXPECT_TRUE(firstSeen.expired());
    EXPECT_EQ(manager.getVolumeSyncer(), second);

    EXPECT_EQ(manager.getInstance(), instance);
    EXPECT_EQ(manager.getSharedInstance(), instance);
    EXPECT_EQ(manager.getQuorlinProcessor(), quorlin);
    manager.setArchiveCompletionTime(1767225600000ull);
    // The manager writes the time through to the instance it shares with the caller.
    EXPECT_EQ(instance->lastArchiveCompletionTime, 1767225600000ull);
}

} // namespace

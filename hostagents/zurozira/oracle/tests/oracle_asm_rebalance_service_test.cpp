// The start of an ASM rebalance against the ASM stand-in.
#include "hostagents/zurozira/oracle/oracle_asm_rebalance_service.h"
#include "asm_host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using oracle_testing::holdsText;

// Each test reads only the part of the ASM record its own call has added, so an earlier start
// cannot satisfy or spoil a later check.
class AsmRebalanceTest : public oracle_testing::AsmHost {
protected:
    // The records of runs since the last call.
    std::string newRecord()
    {
        const std::string all = record();
        // Capping the offset at the current length gives an empty text if the record has become
        // shorter, where substr would throw for an offset past the end.
        const std::string fresh = all.substr(std::min(seen_, all.size()));
        seen_ = all.size();
        return fresh;
    }
    std::string log() { return log_.text(); }

    // Starts at 0, so the first newRecord() also returns whatever was recorded during set-up;
    // tests call it once and drop the result before the step they check.
    size_t seen_ = 0;
};

TEST_F(AsmRebalanceTest, TheStatementAddsTheNewDevicesAndDropsTheOldOnesWithThePower)
{
    OracleASMRebalanceService rebalance("DATA", "oracle", "grid", {"/dev/talvoro_a", "/dev/talvoro_b"},
                                        {"/dev/talvoro_c", "/dev/talvoro_d"}, "7");
    newRecord();
    EXPECT_EQ(0, rebalance.startASMRebalance());
    const std::string run = newRecord();
    // The line break after each comma shows as %0A in the record, and the closing \n pins the end
    // of the statement right after nowait.
    EXPECT_TRUE(holdsText(run,
                          "statement alter diskgroup DATA add disk  '/dev/talvoro_a',%0A'/dev/talvoro_b' drop disk  "
                          "'/dev/talvoro_c',%0A'/dev/talvoro_d' rebalance power 7 nowait\n"))
        << run;
    EXPECT_TRUE(holdsText(log(), "OracleASMRebalanceService.startASMRebalance: olddevices.size=2"));
    EXPECT_TRUE(holdsText(log(), "OracleASMRebalanceService.startASMRebalance: newdevices.size=2"));
}

TEST_F(AsmRebalanceTest, WhatCannotStartGivesItsCodeAtItsStep)
{
    // The codes follow the order of the checks: a refused power gives 5801 and an unusable
    // diskgroup 5716, both before the list sizes are logged, while an empty device list gives 5715
    // after them.
    const struct {
        const char* what;
        std::string diskgroup;
        std::vector<std::string> newDevices;
        std::vector<std::string> oldDevices;
        std::string power;
        int code;
        bool sizesLogged;
    } cases[] = {
        {"not mounted", "FRA", {"/dev/talvoro_a"}, {"FRA_0000"}, "2", 5716, false},
        {"unknown group", "NOSUCH", {"/dev/talvoro_a"}, {"X_0000"}, "2", 5716, false},
        {"no new devices", "DATA", {}, {"DATA_0000"}, "2", 5715, true},
        {"no old devices", "DATA", {"/dev/talvoro_a"}, {}, "2", 5715, true},
        {"power with SQL", "DATA", {"/dev/talvoro_a"}, {"DATA_0000"}, "2; drop diskgroup DATA", 5801, false},
        {"power too large", "DATA", {"/dev/talvoro_a"}, {"DATA_0000"}, "2000", 5801, false},
        {"power 1025", "DATA", {"/dev/talvoro_a"}, {"DATA_0000"}, "1025", 5801, false},
        {"negative power", "DATA", {"/dev/talvoro_a"}, {"DATA_0000"}, "-1", 5801, false},
        {"empty power", "DATA", {"/dev/talvoro_a"}, {"DATA_0000"}, "", 5801, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t logged = log().size();
        // Marking the record before construction makes the check cover the constructor too: with a
        // refused power, neither it nor the start may reach ASM.
        newRecord();
        OracleASMRebalanceService rebalance(c.diskgroup, "oracle", "grid", c.newDevices, c.oldDevices, c.power);
        EXPECT_EQ(c.code, rebalance.startASMRebalance());
        const std::string lines = log().substr(logged);
        EXPECT_EQ(c.sizesLogged, holdsText(lines, "olddevices.size="));
        EXPECT_EQ(c.sizesLogged, holdsText(lines, "newdevices.size="));
        EXPECT_EQ(c.code == 5715, holdsText(lines, "missing rebalance devices"));
        const std::string run = newRecord();
        EXPECT_FALSE(holdsText(run, "alter diskgroup")) << run;
        // A power that could change the statement stops the call before ASM is asked anything.
        if (c.code == 5801) {
            EXPECT_EQ("", run);
        }
    }
}

TEST_F(AsmRebalanceTest, TheWholePowerRangeIsTaken)
{
    // Both ends of the range are accepted, while their neighbours -1 and 1025 are refused in the
    // test above. Each pass has its own new device, such as /dev/talvoro_1024, and its own old
    // disk.
    const struct {
        const char* power;
        const char* oldDisk;
    } cases[] = {{"0", "/dev/talvoro_c"}, {"1024", "/dev/talvoro_d"}};
    for (const auto& [power, oldDisk] : cases) {
        SCOPED_TRACE(power);
        OracleASMRebalanceService rebalance("DATA", "oracle", "grid", {std::string("/dev/talvoro_") + power}, {oldDisk},
                                            power);
        newRecord();
        EXPECT_EQ(0, rebalance.startASMRebalance());
        EXPECT_TRUE(holdsText(newRecord(), std::string("rebalance power ") + power + " nowait"));
    }
}

} // namespace

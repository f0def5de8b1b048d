/*
 * Checks how exit statuses of the Velmor process turn into error codes, and that these codes have
 * texts in the error catalogue. A sweep compares the mapping with a full table, and single cases
 * cover signals, NT status values and the extremes of the range. Anything not mapped must give
 * 5076.
 */
#include "hostagents/zurozira/common/error_catalogue.h"
#include "hostagents/zurozira/common/velmor_exit_codes.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>

namespace {

TEST(VelmorExitCodes, MapsEveryDefinedStatus)
{
    // Holds the defined statuses from 0 up; gaps such as 1, 2 and 10 are deliberately absent and
    // expect the fallback.
    const std::map<int32_t, int32_t> defined = {
        {0, 0},     {3, 5077},  {9, 5098},  {11, 5099}, {20, 5078}, {21, 5079}, {22, 5080}, {23, 5081}, {24, 5082},
        {25, 5083}, {26, 5084}, {27, 5085}, {28, 5086}, {29, 5087}, {30, 5088}, {31, 5093}, {32, 5096}, {33, 5097},
        {34, 5132}, {35, 5133}, {36, 5134}, {37, 5135}, {38, 5136}, {39, 5137}, {40, 5138}, {41, 5139}, {42, 5300},
        {43, 5250}, {44, 5251}, {45, 5252}, {46, 5301}, {47, 5302}, {48, 5253}, {49, 5254}, {50, 5255}, {51, 5256},
        {52, 5257}, {53, 5258}, {54, 5259}, {55, 5260}, {56, 5261}, {57, 5262}, {58, 5263}, {59, 5264}, {60, 5265},
        {61, 5266}, {62, 5267}, {63, 5271}, {64, 5273}, {65, 5275},
    };
    // Runs past both ends of the table, so negative statuses and those from 66 on are checked
    // against the fallback as well.
    for (int32_t status = -5; status <= 100; ++status) {
        auto it = defined.find(status);
        int32_t expected = it == defined.end() ? 5076 : it->second;
        EXPECT_EQ(velmorExitCodeToErrorCode(status), expected) << "exit status " << status;
        // Every code it gives reaches the appliance with a catalogue text.
        if (expected != 0) {
            EXPECT_NE(findErrorText(expected), nullptr) << expected;
        }
    }
}

TEST(VelmorExitCodes, SignalAndNtStatusCases)
{
    EXPECT_EQ(velmorExitCodeToErrorCode(9), 5098);
    EXPECT_EQ(getErrorMessage(5098), "Talvoro Connector: Velmor terminated due to SIGKILL");
    EXPECT_EQ(velmorExitCodeToErrorCode(11), 5099);
    EXPECT_EQ(getErrorMessage(5099), "Talvoro Connector: Velmor terminated due to SIGSEGV");
    // STATUS_DLL_INIT_FAILED arrives as a negative signed exit status.
    EXPECT_EQ(velmorExitCodeToErrorCode(static_cast<int32_t>(0xC0000142u)), 5274);
    EXPECT_EQ(velmorExitCodeToErrorCode(static_cast<int32_t>(0xC0000141u)), 5076);
    EXPECT_EQ(velmorExitCodeToErrorCode(static_cast<int32_t>(0xC0000005u)), 5076);
    EXPECT_EQ(velmorExitCodeToErrorCode(INT32_MIN), 5076);
    EXPECT_EQ(velmorExitCodeToErrorCode(INT32_MAX), 5076);
    EXPECT_EQ(velmorExitCodeToErrorCode(-1), 5076);
}

TEST(VelmorExitCodes, RunnerOutcomeCodesHaveTheirTexts)
{
    EXPECT_EQ(getErrorMessage(kVelmorSpawnFailed), "Talvoro Connector: Failed to spawn Velmor process");
    // The space at the end belongs to the expected text.
    EXPECT_EQ(getErrorMessage(kVelmorStartFailed), "Talvoro Connector: Failed to start Velmor process ");
    EXPECT_EQ(getErrorMessage(kVelmorUnclassified), "Talvoro Connector: Unclassified error");
}

} // namespace

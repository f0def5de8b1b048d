#include "hostagents/zurozira/common/velmor_exit_codes.h"

namespace {

// Windows' exit status for a process whose DLL initialisation failed (an NT status, negative as int32).
constexpr int32_t kStatusDllInitFailed = static_cast<int32_t>(0xC0000142u);
constexpr int32_t kUnknownExitStatus = 5076;

// Indexed by exit status 0-65. Not monotonic: the copy engine's statuses were added over time while the agent's
// codes in between were already taken for other purposes.
constexpr int32_t kByExitStatus[] = {
    0,
    kUnknownExitStatus,
    kUnknownExitStatus,
    5077,
    kUnknownExitStatus, // 0-4
    kUnknownExitStatus,
    kUnknownExitStatus,
    kUnknownExitStatus,
    kUnknownExitStatus, // 5-8
    5098,               // 9: killed
    kUnknownExitStatus,
    5099, // 11: segmentation fault
    kUnknownExitStatus,
    kUnknownExitStatus,
    kUnknownExitStatus,
    kUnknownExitStatus, // 12-15
    kUnknownExitStatus,
    kUnknownExitStatus,
    kUnknownExitStatus,
    kUnknownExitStatus, // 16-19
    5078,
    5079,
    5080,
    5081,
    5082,
    5083,
    5084,
    5085,
    5086,
    5087, // 20-29
    5088,
    5093,
    5096,
    5097,
    5132,
    5133,
    5134,
    5135,
    5136,
    5137, // 30-39
    5138,
    5139,
    5300,
    5250,
    5251,
    5252,
    5301,
    5302,
    5253,
    5254, // 40-49
    5255,
    5256,
    5257,
    5258,
    5259,
    5260,
    5261,
    5262,
    5263,
    5264, // 50-59
    5265,
    5266,
    5267,
    5271,
    5273,
    5275, // 60-65
};

static_assert(sizeof kByExitStatus / sizeof kByExitStatus[0] == 66);

} // namespace

int32_t velmorExitCodeToErrorCode(int32_t exitStatus)
{
    if (exitStatus == kStatusDllInitFailed)
        return 5274;
    if (exitStatus < 0 || exitStatus >= static_cast<int32_t>(sizeof kByExitStatus / sizeof kByExitStatus[0]))
        return kUnknownExitStatus;
    return kByExitStatus[exitStatus];
}

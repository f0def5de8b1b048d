#pragma once
// What the Oracle restore watches of a running ASM rebalance: the number of rebalance operations still running on
// the disk group, set by ASMInstance::checkRebalanceStatus.
#include <cstdint>

struct ASMRebalanceStatus {
    int32_t count = 0;
};

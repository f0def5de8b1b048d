#include "hostagents/zurozira/core/code_hook.h"

#include "hostagents/platform/memory_protection.h"

#include <cstring>

namespace {

// First bytes of common x64 function entries and their instruction lengths; 255 marks a prefix byte.
struct InstructionLength {
    uint8_t firstByte;
    uint8_t length;
};
constexpr uint8_t kPrefix = 255;
constexpr InstructionLength kInstructionLengths[] = {
    {0x40, kPrefix}, {0x41, kPrefix}, {0x44, kPrefix}, {0x48, kPrefix}, {0x4C, kPrefix}, // register prefixes
    {0x53, 1},                                                                           // push rbx
    {0x83, 3},                                                                           // op r/m, imm8
    {0x89, 4},                                                                           // mov [rsp+d8], reg
    {0xB8, 5},                                                                           // mov eax, imm32
};

constexpr size_t kJumpSize = 5;
constexpr uint8_t kJumpOpcode = 0xE9;

struct HookSlot {
    uint8_t used;
    uint8_t reserved[7];
    uint64_t requestedTarget;
    uint64_t patchedAddress;
    uint64_t copiedLength;
    uint8_t trampoline[kCodeHookTrampolineSize];
};
static_assert(sizeof(HookSlot) * kCodeHookSlotCount == 4096, "the slot table is one page");

// One page of the program's data, made executable when the first hook is installed.
alignas(4096) HookSlot hookSlots[kCodeHookSlotCount];

bool jumpReaches(uintptr_t from, uintptr_t to)
{
    int64_t distance = static_cast<int64_t>(to - from);
    return distance <= kCodeHookMaxJumpDistance && distance >= -kCodeHookMaxJumpDistance;
}

void writeJump(uint8_t* at, uintptr_t destination)
{
    int32_t displacement = static_cast<int32_t>(destination - (reinterpret_cast<uintptr_t>(at) + kJumpSize));
    at[0] = kJumpOpcode;
    std::memcpy(at + 1, &displacement, sizeof(displacement));
}

} // namespace

size_t measureHookedInstructions(const uint8_t* code)
{
    size_t length = 0;
    while (length < kJumpSize) {
        const InstructionLength* row = nullptr;
        for (const InstructionLength& candidate : kInstructionLengths) {
            if (candidate.firstByte == code[length]) {
                row = &candidate;
                break;
            }
        }
        if (!row)
            return 0;
        length += row->length == kPrefix ? 1 : row->length;
    }
    return length;
}

size_t codeHookSlotsInUse()
{
    size_t used = 0;
    for (const HookSlot& slot : hookSlots)
        used += slot.used ? 1 : 0;
    return used;
}

int32_t installCodeHook(void* target, void* replacement, void** trampoline)
{
#if defined(__x86_64__)
    // A function that starts with a jump (an import thunk, an earlier hook) is patched where the jump leads.
    auto* patch = static_cast<uint8_t*>(target);
    if (patch[0] == kJumpOpcode) {
        int32_t displacement;
        std::memcpy(&displacement, patch + 1, sizeof(displacement));
        patch = patch + kJumpSize + displacement;
    }

    size_t length = measureHookedInstructions(patch);
    if (length == 0)
        return kCodeHookUnknownInstruction;

    HookSlot* slot = nullptr;
    for (HookSlot& candidate : hookSlots) {
        if (!candidate.used) {
            slot = &candidate;
            break;
        }
    }
    if (!slot)
        return kCodeHookNoFreeSlot;
    // Whole instructions of at most 5 + 4 bytes, plus the jump back, always fit in the trampoline.
    static_assert(kJumpSize - 1 + 5 + kJumpSize <= kCodeHookTrampolineSize);

    const uintptr_t resume = reinterpret_cast<uintptr_t>(patch) + length;
    const uintptr_t trampolineJumpEnd = reinterpret_cast<uintptr_t>(slot->trampoline) + length + kJumpSize;
    if (!jumpReaches(trampolineJumpEnd, resume))
        return kCodeHookTrampolineTooFar;

    if (!platform::virtualProtect(hookSlots, sizeof(hookSlots), platform::PAGE_EXECUTE_READWRITE, nullptr))
        return kCodeHookSlotsNotExecutable;
    std::memcpy(slot->trampoline, patch, length);
    writeJump(slot->trampoline + length, resume);

    // Checked before the function's bytes are made writable, so that a refused hook leaves them as they were.
    if (!jumpReaches(reinterpret_cast<uintptr_t>(patch) + kJumpSize, reinterpret_cast<uintptr_t>(replacement)))
        return kCodeHookReplacementTooFar;
    uint32_t previous = 0;
    if (!platform::virtualProtect(patch, kJumpSize, platform::PAGE_EXECUTE_READWRITE, &previous))
        return kCodeHookTargetNotWritable;
    writeJump(patch, reinterpret_cast<uintptr_t>(replacement));
    __builtin___clear_cache(reinterpret_cast<char*>(patch), reinterpret_cast<char*>(patch + kJumpSize));
    if (!platform::virtualProtect(patch, kJumpSize, previous, nullptr))
        return kCodeHookProtectionNotRestored;

    slot->used = 1;
    slot->requestedTarget = reinterpret_cast<uint64_t>(target);
    slot->patchedAddress = reinterpret_cast<uint64_t>(patch);
    slot->copiedLength = length;
    if (trampoline)
        *trampoline = slot->trampoline;
    return kCodeHookInstalled;
#else
    (void)target;
    (void)replacement;
    (void)trampoline;
    return kCodeHookUnknownInstruction; // the length table describes x64 code only
#endif
}

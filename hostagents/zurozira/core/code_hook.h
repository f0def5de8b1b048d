#pragma once
// A small in-process code hook for x86-64: the first instructions of a function are overwritten with a 5-byte
// relative jump to a replacement, and moved into a trampoline (in a fixed table of 64 slots) that runs them and
// jumps back, so the original stays callable. Only functions whose first instructions are in a short table of
// common entry sequences can be hooked; hooks are never removed.
#include <cstddef>
#include <cstdint>

// Results of installCodeHook.
enum CodeHookResult : int32_t {
    kCodeHookInstalled = 0,
    kCodeHookUnknownInstruction = 1,   // an instruction at the function's start is not in the length table
    kCodeHookNoFreeSlot = 2,           // all 64 slots are in use
    kCodeHookTrampolineTooFar = 3,     // the trampoline cannot jump back to the function
    kCodeHookReplacementTooFar = 4,    // the function cannot jump to the replacement
    kCodeHookSlotsNotExecutable = 5,   // the slot table could not be made executable
    kCodeHookTargetNotWritable = 6,    // the function's first bytes could not be made writable
    kCodeHookProtectionNotRestored = 7 // their protection could not be restored
};

constexpr size_t kCodeHookSlotCount = 64;
constexpr size_t kCodeHookTrampolineSize = 32;
// The largest distance a 5-byte jump is trusted to cover: 64 KiB less than 2 GiB.
constexpr int64_t kCodeHookMaxJumpDistance = 2147418112;

// Redirects target to replacement. trampoline (optional) receives the address through which the original code
// runs. Returns a CodeHookResult.
int32_t installCodeHook(void* target, void* replacement, void** trampoline = nullptr);

// How many bytes of whole instructions at code make up at least the 5 bytes of a jump; 0 when one is not in the
// length table.
size_t measureHookedInstructions(const uint8_t* code);

// How many slots hold an installed hook.
size_t codeHookSlotsInUse();

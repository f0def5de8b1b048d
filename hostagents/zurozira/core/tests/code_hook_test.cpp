/*
 * Hooks small assembly functions and calls them to see where control goes: through the patched
 * entry to a replacement, and through the trampoline to the original result. Refused hooks are
 * checked by comparing the target's bytes and by calling it again. Nothing here removes a hook,
 * and the slots are counted for the whole process, so each test patches functions of its own and
 * compares slot counts with an earlier reading. Everything is compiled for x86-64 only.
 */
#include "hostagents/zurozira/core/code_hook.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/memory_protection.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)

// Functions with known first instructions, written in assembly so that the compiler's choice of prologue does not
// matter.
asm(R"(
    .text
    .p2align 4
    .globl zurHookPlain
    .type zurHookPlain, @function
zurHookPlain:                 # push rbx (1), mov eax, 42 (5): six bytes move
    push %rbx
    mov $42, %eax
    pop %rbx
    ret

    .p2align 4
    .globl zurHookPrefixed
    .type zurHookPrefixed, @function
zurHookPrefixed:              # push rbx (1), REX.W sub rsp, 8 (1 + 3): five bytes move
    push %rbx
    sub $8, %rsp
    mov $7, %eax
    add $8, %rsp
    pop %rbx
    ret

    .p2align 4
    .globl zurHookThunk
    .type zurHookThunk, @function
zurHookThunk:                 # a 5-byte jump to the real body
    .byte 0xE9
    .long zurHookThunkBody - . - 4
    .p2align 4
    .globl zurHookThunkBody
    .type zurHookThunkBody, @function
zurHookThunkBody:
    mov $5, %eax
    ret

    .p2align 4
    .globl zurHookUnknown
    .type zurHookUnknown, @function
zurHookUnknown:               # mov eax, [rdi]: not in the length table
    mov (%rdi), %eax
    ret

    .p2align 4
    .globl zurHookFillers
zurHookFillers:               # 70 functions of 16 bytes each, returning their number
    .set fillerNumber, 0
    .rept 70
    .p2align 4
    push %rbx
    mov $fillerNumber, %eax
    pop %rbx
    ret
    .set fillerNumber, fillerNumber + 1
    .endr
)");

extern "C" {
int zurHookPlain();
int zurHookPrefixed();
int zurHookThunk();
int zurHookThunkBody();
int zurHookUnknown(const int*);
// Declared as a char array rather than a function, so that filler can step through the block in
// bytes.
extern char zurHookFillers[];
}

namespace {

using IntFunction = int (*)();

// Stays null until the test stores the trampoline here, so zurHookPlain must not be called between
// installing the hook and that assignment: the replacement would call through null.
IntFunction plainOriginal = nullptr;
int plainReplacement() { return plainOriginal() + 100; }

IntFunction prefixedOriginal = nullptr;
int prefixedReplacement() { return prefixedOriginal() * 3; }

IntFunction thunkOriginal = nullptr;
int thunkReplacement() { return thunkOriginal() - 1; }

int replacementForUnknown() { return -1; }
// No filler returns 1000 (they return 0 to 69), so this value proves that the hook was reached.
int fillerReplacement() { return 1000; }

// A filler's code takes 8 bytes (1 + 5 + 1 + 1) and is aligned to 16, hence the stride;
// filler(69), the last one, starts at byte 1104. Valid numbers are 0 to 69.
IntFunction filler(int number) { return reinterpret_cast<IntFunction>(zurHookFillers + 16 * number); }

void* address(IntFunction f) { return reinterpret_cast<void*>(f); }

// Whole instructions are added up until they cover the five bytes of a jump: push (1) plus mov (5)
// gives 6, since an instruction can't be split. The result is 0 when an unlisted instruction comes
// before five bytes are reached.
TEST(CodeHookTest, MeasuresWholeInstructionsOfAtLeastFiveBytes)
{
    struct Case {
        std::vector<uint8_t> code;
        size_t length;
    } cases[] = {
        {{0x53, 0xB8, 0, 0, 0, 0}, 6},             // push rbx; mov eax, imm32
        {{0xB8, 1, 2, 3, 4}, 5},                   // one instruction is enough
        {{0x48, 0x89, 0x5C, 0x24, 0x08}, 5},       // prefix, then a 4-byte store
        {{0x40, 0x53, 0x48, 0x83, 0xEC, 0x20}, 6}, // prefix, push; prefix, sub rsp
        {{0x53, 0x53, 0x53, 0x53, 0x53}, 5},
        {{0x55, 0x48, 0x89, 0xE5, 0x90}, 0}, // push rbp is not in the table
        {{0x53, 0x8B, 0x07, 0x90, 0x90}, 0}, // nor is a load from memory after the first
    };
    for (const Case& c : cases)
        EXPECT_EQ(measureHookedInstructions(c.code.data()), c.length);
}

TEST(CodeHookTest, RedirectsAFunctionAndKeepsTheOriginalCallable)
{
    ASSERT_EQ(zurHookPlain(), 42);
    size_t usedBefore = codeHookSlotsInUse();
    void* trampoline = nullptr;
    ASSERT_EQ(installCodeHook(address(zurHookPlain), address(plainReplacement), &trampoline), kCodeHookInstalled);
    ASSERT_NE(trampoline, nullptr);
    plainOriginal = reinterpret_cast<IntFunction>(trampoline);
    EXPECT_EQ(zurHookPlain(), 142);
    // The trampoline bypasses the patched entry, so it still gives 42, while the call above gives
    // 42 + 100.
    EXPECT_EQ(plainOriginal(), 42);
    EXPECT_EQ(codeHookSlotsInUse(), usedBefore + 1);
    // The function's code is back to its former protection.
    uint32_t protect = 0;
    ASSERT_TRUE(platform::queryProtection(address(zurHookPlain), protect));
    EXPECT_EQ(protect, platform::PAGE_EXECUTE_READ);

    ASSERT_EQ(installCodeHook(address(zurHookPrefixed), address(prefixedReplacement), &trampoline), kCodeHookInstalled);
    prefixedOriginal = reinterpret_cast<IntFunction>(trampoline);
    EXPECT_EQ(zurHookPrefixed(), 21);
}

TEST(CodeHookTest, AFunctionThatStartsWithAJumpIsPatchedWhereTheJumpLeads)
{
    void* trampoline = nullptr;
    ASSERT_EQ(installCodeHook(address(zurHookThunk), address(thunkReplacement), &trampoline), kCodeHookInstalled);
    thunkOriginal = reinterpret_cast<IntFunction>(trampoline);
    // The thunk is only a jump, so the patch lands in the body and both entries reach the
    // replacement: 5 - 1 = 4. The trampoline still returns the body's own 5.
    EXPECT_EQ(zurHookThunkBody(), 4); // the body itself now leads to the replacement
    EXPECT_EQ(zurHookThunk(), 4);
    EXPECT_EQ(thunkOriginal(), 5);
}

TEST(CodeHookTest, RefusedHooksLeaveTheFunctionUntouched)
{
    uint8_t before[8];
    std::memcpy(before, reinterpret_cast<void*>(zurHookUnknown), sizeof(before));
    size_t used = codeHookSlotsInUse();
    EXPECT_EQ(installCodeHook(reinterpret_cast<void*>(zurHookUnknown), address(replacementForUnknown)),
              kCodeHookUnknownInstruction);
    EXPECT_EQ(std::memcmp(before, reinterpret_cast<void*>(zurHookUnknown), sizeof(before)), 0);
    int value = 9;
    // Running the function as well as comparing its bytes shows that it still loads through its
    // argument; the replacement would have returned -1.
    EXPECT_EQ(zurHookUnknown(&value), 9);

    // A replacement out of a 5-byte jump's reach: nothing written, and the code is not left writable.
    IntFunction target = filler(69);
    std::memcpy(before, address(target), sizeof(before));
    // A 5-byte jump holds a signed 32-bit displacement, about 2 GiB either way, so 3 GiB is out of
    // reach. The address is only passed as a number and never called.
    void* farAway = static_cast<char*>(address(target)) + (3LL << 30);
    EXPECT_EQ(installCodeHook(address(target), farAway), kCodeHookReplacementTooFar);
    EXPECT_EQ(std::memcmp(before, address(target), sizeof(before)), 0);
    uint32_t protect = 0;
    ASSERT_TRUE(platform::queryProtection(address(target), protect));
    EXPECT_EQ(protect, platform::PAGE_EXECUTE_READ);
    // Covers both refusals above: neither may keep a slot.
    EXPECT_EQ(codeHookSlotsInUse(), used);
}

TEST(CodeHookTest, ProtectionFailuresAreReported)
{
    IntFunction target = filler(68);
    platform::setFault("VirtualProtect", platform::ERROR_ACCESS_DENIED);
    EXPECT_EQ(installCodeHook(address(target), address(fillerReplacement)), kCodeHookSlotsNotExecutable);
    platform::clearFaults();
    // With 2 as the last argument the failure comes later than in the first case: the slots get
    // their protection, and the change to the target's own code is what fails.
    platform::setFault("VirtualProtect", platform::ERROR_ACCESS_DENIED, 2);
    EXPECT_EQ(installCodeHook(address(target), address(fillerReplacement)), kCodeHookTargetNotWritable);
    platform::clearFaults();
    // Checked after the faults are cleared, and covers both failed attempts: the filler still
    // returns its own number, not 1000.
    EXPECT_EQ(target(), 68);
}

// Uses up the process's slots, so it runs in a child process of its own.
TEST(CodeHookDeathTest, TheSixtyFifthHookFindsNoSlot)
{
    // The threadsafe style starts the test program afresh for the child, so hooks installed by
    // earlier tests don't count there and the slots used up don't affect the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            int number = 0;
            while (codeHookSlotsInUse() < kCodeHookSlotCount) {
                // Exit code 2 marks a hook that failed while slots remained, and 1 a wrong final
                // state. Fillers are taken from 0 upwards, which leaves number 67 unhooked as the
                // spare once the 64 slots are full.
                if (installCodeHook(address(filler(number)), address(fillerReplacement)) != kCodeHookInstalled)
                    std::_Exit(2);
                ++number;
            }
            IntFunction spare = filler(67);
            uint8_t before[8];
            std::memcpy(before, address(spare), sizeof(before));
            int32_t result = installCodeHook(address(spare), address(fillerReplacement));
            bool untouched = std::memcmp(before, address(spare), sizeof(before)) == 0 && spare() == 67;
            bool hooked = filler(0)() == 1000;
            std::_Exit(result == kCodeHookNoFreeSlot && untouched && hooked ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace

#endif

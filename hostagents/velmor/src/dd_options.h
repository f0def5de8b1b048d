#pragma once
// The dd tool's settings and their command line: operands "name=value" in any order (a later one replaces an
// earlier one of its kind), sizes with decimal and binary suffixes, flag lists, and the usage text.
#include <cstdint>
#include <cstdio>
#include <string>

namespace DdInputFlag {
constexpr uint32_t kDirect = 0x1;
constexpr uint32_t kBuffered = 0x2;
constexpr uint32_t kRepeat = 0x4;
constexpr uint32_t kVss = 0x10;
} // namespace DdInputFlag

namespace DdOutputFlag {
constexpr uint32_t kDirect = 0x1;
constexpr uint32_t kBuffered = 0x2;
constexpr uint32_t kAppend = 0x8;
} // namespace DdOutputFlag

namespace DdConversion {
constexpr uint32_t kVss = 0x1;
constexpr uint32_t kNoTruncate = 0x2;
constexpr uint32_t kAsync = 0x4;
constexpr uint32_t kLowSplash = 0x8;
} // namespace DdConversion

struct DdOptions {
    static constexpr uint64_t kDefaultBlockSize = 512 * 1024;
    // One read or write moves the whole block, so a block must fit in what a single transfer can carry.
    static constexpr uint64_t kMaxBlockSize = 0x7FFFF000;

    std::string input; // as given: a Windows path or a pseudo path
    std::string output;
    uint64_t blockSize = kDefaultBlockSize;
    uint64_t count = UINT64_MAX; // passes of the copy loop
    uint64_t skip = 0;           // blocks
    uint64_t seek = 0;           // blocks
    uint32_t inputFlags = 0;
    uint32_t outputFlags = 0;
    uint32_t conversions = 0;

    bool has(uint32_t conversion) const { return (conversions & conversion) != 0; }
};

// The usage text, each line ending in a line feed.
extern const char* const kDdUsage;

// "4096", "4K", "4kB" ... into bytes; false for anything else (also 0 and sizes beyond kMaxBlockSize).
bool parseDdBlockSize(const std::string& text, uint64_t& bytes);

// Parses the operands after argv[0] ("dd"). 0 when the run may go on; otherwise the exit code, the error line and
// the usage text having been written to `err` (or the warning logged). A number beyond 64 bits throws
// std::out_of_range.
int parseDdArguments(int argc, char** argv, DdOptions& options, FILE* err);

// The rules that follow from the flags as given: direct unless buffered was asked, vss input implies the vss
// conversion, and low-splash never truncates.
void applyDerivedDdFlags(DdOptions& options);

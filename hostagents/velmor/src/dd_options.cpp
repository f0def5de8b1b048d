/*
 * Turns the arguments of dd into a DdOptions and fills in the settings they imply.
 * parseDdArguments() takes one name=value pair at a time, using the tables of suffixes and flag
 * names, and checks the position limits and missing paths only when it has seen them all. It
 * returns 0, or a nonzero exit code once the usage or a message has gone out.
 * applyDerivedDdFlags() is a separate step over the parsed flags.
 */
#include "hostagents/velmor/src/dd_options.h"

#include "hostagents/zurozira/core/talvoro_logger.h"
#include "rux/common/utils/string_utils.h"

#include <cstring>
#include <vector>

// Printed as plain text, not as a format. The suffixes and names it lists are typed out by hand,
// so a change in the tables below has to be made here too.
const char* const kDdUsage = "Usage: zurozira dd if=<input file> of=<output file> [bs=BLOCKSIZE]\n"
                             "                   [count=COUNT] [iflag=FLAGS] [oflag=FLAGS] [conv=CONVS]\n"
                             "                   [seek=BLOCKS] [skip=BLOCKS]\n"
                             "\n"
                             "    input file   - The file to read from.  Can also be /dev/zero to read all\n"
                             "                   zeros, /dev/one to read ones, or /dev/random to read random\n"
                             "                   bytes.  This works on Windows.\n"
                             "\n"
                             "    output file  - The file to write to, which will be truncated by default.\n"
                             "                   Can also be /dev/null.  This works on Windows.\n"
                             "\n"
                             "    seek         - Skip BLOCKS bs-sized blocks at the start of output.\n"
                             "\n"
                             "    skip         - Skip BLOCKS bs-sized blocks at the start of input.\n"
                             "\n"
                             "    BLOCKSIZE    - The block size in bytes.  Can also have a multiplicative\n"
                             "                   suffix:\n"
                             "                      kB=1000, K=1024\n"
                             "                      MB=1000*1000, M=1024*1024\n"
                             "                      GB=1000*1000*1000, G=1024*1024*1024\n"
                             "                      TB=1000*1000*1000*1000, T=1024*1024*1024*1024\n"
                             "                   This value defaults to 512K is not specified.\n"
                             "\n"
                             "    COUNT        - The number of blocks to copy. If not specified, the copy\n"
                             "                   until there are no more bytes to read or the disk is full.\n"
                             "\n"
                             "    FLAGS        - One or more of the following, comma separated:\n"
                             "                      direct   - use direct I/O for reading or writing\n"
                             "                      buffered - use buffered I/O for reading or writing\n"
                             "                      repeat   - if EOF is encountered on the input file then\n"
                             "                                 rewind to the beginning of the input\n"
                             "                      append   - start writing to the end of the output\n"
                             "                   If iflag or oflag is not specified, direct is assumed.\n"
                             "\n"
                             "    CONVS        - One or more of the following, comma separated:\n"
                             "                      notrunc   - do not truncate the output file\n"
                             "                      vss       - create a VSS snapshot to read from\n"
                             "                      async     - use async I/O when copying bytes\n"
                             "                      lowsplash - copy using low-splash, automatically\n"
                             "                                  enables notrunc and may also be\n"
                             "                                  modified with async\n"
                             "\n"
                             "    BLOCKS       - For seek, the number of blocks to seek ahead at the start\n"
                             "                   of output.  For skip, the number of blocks to skip at the\n"
                             "                   start of input.\n";

namespace {

struct FlagName {
    const char* name;
    uint32_t bit;
};

// A name here may stand for a bit that applyDerivedDdFlags() later carries over to another set:
// iflag=vss also turns on the vss conversion.
const std::vector<FlagName> kInputFlags = {{"direct", DdInputFlag::kDirect},
                                           {"buffered", DdInputFlag::kBuffered},
                                           {"repeat", DdInputFlag::kRepeat},
                                           {"vss", DdInputFlag::kVss}};
const std::vector<FlagName> kOutputFlags = {
    {"direct", DdOutputFlag::kDirect}, {"buffered", DdOutputFlag::kBuffered}, {"append", DdOutputFlag::kAppend}};
const std::vector<FlagName> kConversions = {{"vss", DdConversion::kVss},
                                            {"notrunc", DdConversion::kNoTruncate},
                                            {"async", DdConversion::kAsync},
                                            {"lowsplash", DdConversion::kLowSplash}};

struct Suffix {
    const char* text;
    uint64_t factor;
};
// The text must match all that follows the digits, case included, so K and kB are known but k and
// KB are not, and the order of the entries does not matter. The empty text serves a plain number
// of bytes.
const Suffix kSuffixes[] = {{"", 1},
                            {"kB", 1000ull},
                            {"K", 1024ull},
                            {"MB", 1000000ull},
                            {"M", 1048576ull},
                            {"GB", 1000000000ull},
                            {"G", 1073741824ull},
                            {"TB", 1000000000000ull},
                            {"T", 1099511627776ull}};

// std::stoull alone would take a leading blank or sign and stop quietly at the first other
// character: "-1" would become a huge number and "12x" would be 12. An empty value is refused here
// too, where stoull would throw.
bool allDigits(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

int usageError(FILE* err, int code)
{
    std::fputs(kDdUsage, err);
    return code;
}

// The bits of a comma-separated list of names; false with the unknown name.
bool parseFlagList(const std::string& list, const std::vector<FlagName>& names, uint32_t& bits, std::string& unknown)
{
    // Cleared first, so a second iflag= replaces the first one instead of adding to it.
    bits = 0;
    size_t start = 0;
    for (;;) {
        size_t comma = list.find(',', start);
        std::string name = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        bool found = false;
        for (const auto& flag : names) {
            if (name == flag.name) {
                bits |= flag.bit;
                found = true;
            }
        }
        // An empty name is unknown as well, so an empty list, a doubled comma and a trailing comma
        // are refused: "direct," gives direct and then an empty name. The bits found so far stay
        // set.
        if (!found) {
            unknown = name;
            return false;
        }
        if (comma == std::string::npos)
            return true;
        start = comma + 1;
    }
}

} // namespace

bool parseDdBlockSize(const std::string& text, uint64_t& bytes)
{
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    if (digits == 0)
        return false;
    std::string suffix = text.substr(digits);
    for (const auto& candidate : kSuffixes) {
        if (suffix != candidate.text)
            continue;
        // Reached only once the suffix is known, so an overlong number with a bad suffix returns
        // false and does not throw.
        uint64_t value = std::stoull(text.substr(0, digits)); // throws beyond 64 bits
        // The limit is divided rather than the value multiplied, so the product below cannot
        // overflow. A factor above the limit makes the quotient 0, and then no value passes. For
        // "4K" the value is 4 and the factor 1024, which gives 4096 bytes. On failure bytes keeps
        // its old value.
        if (value == 0 || value > DdOptions::kMaxBlockSize / candidate.factor)
            return false;
        bytes = value * candidate.factor;
        return true;
    }
    return false;
}

int parseDdArguments(int argc, char** argv, DdOptions& options, FILE* err)
{
    static const char* const kHelp[] = {"?", "-?", "/?", "help", "--help", "-help"};
    std::string skipText = "0", seekText = "0";
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i] ? argv[i] : "";
        bool help = false;
        // A prefix is enough: "--helpme" shows the usage too. The code is 1 even when help was
        // asked for.
        for (const char* prefix : kHelp)
            help = help || startsWithNoCase(argument, prefix);
        if (help)
            return usageError(err, 1);

        // Points into argument just past the name, whatever its case, or is null when the name
        // does not fit. An empty value is still a non-null pointer, so "if=" is taken here and
        // caught by the empty-path test at the end.
        auto valueOf = [&argument](const char* name) -> const char* {
            return startsWithNoCase(argument, name) ? argument.c_str() + std::strlen(name) : nullptr;
        };
        const char* value = nullptr;
        if ((value = valueOf("if="))) {
            options.input = value;
        } else if ((value = valueOf("of="))) {
            options.output = value;
        } else if ((value = valueOf("bs="))) {
            if (!parseDdBlockSize(value, options.blockSize)) {
                std::fprintf(err, "Error: Invalid value specified for bs: %s\n", value);
                return usageError(err, 1);
            }
        } else if (valueOf("count=") || valueOf("skip=") || valueOf("seek=")) {
            std::string name = valueOf("count=") ? "count" : valueOf("skip=") ? "skip" : "seek";
            std::string text = argument.substr(name.size() + 1);
            if (!allDigits(text)) {
                std::fprintf(err, "Error: Invalid value specified for %s: %s\n", name.c_str(), text.c_str());
                return usageError(err, 1);
            }
            uint64_t number = std::stoull(text); // throws beyond 64 bits
            if (name == "count") {
                options.count = number;
            } else if (name == "skip") {
                options.skip = number;
                // Kept as typed, because the limit can only be checked after the loop and the
                // message shows what the caller wrote.
                skipText = text;
            } else {
                options.seek = number;
                seekText = text;
            }
        } else if (valueOf("iflag=") || valueOf("oflag=") || valueOf("conv=")) {
            // The option's name was matched without regard to case, but the list is not:
            // IFLAG=direct is taken and iflag=Direct is refused.
            size_t equals = argument.find('=');
            std::string name = valueOf("iflag=") ? "iflag" : valueOf("oflag=") ? "oflag" : "conv";
            const auto& names = name == "iflag" ? kInputFlags : name == "oflag" ? kOutputFlags : kConversions;
            uint32_t& bits = name == "iflag"   ? options.inputFlags
                             : name == "oflag" ? options.outputFlags
                                               : options.conversions;
            std::string unknown;
            if (!parseFlagList(argument.substr(equals + 1), names, bits, unknown)) {
                std::fprintf(err, "Error: invalid %s value %s\n", name.c_str(), unknown.c_str());
                return usageError(err, 1);
            }
        } else {
            // This goes through the logger and prints no usage. A null or empty argument also ends
            // here.
            LOG_WARN("Unrecognized option: %s\n", argument);
            return 1;
        }
    }
    // Positions are byte offsets of 64 bits: a skip or seek that would carry past them would wrap to a wrong place.
    const uint64_t maxBlocks = static_cast<uint64_t>(INT64_MAX) / options.blockSize;
    // Checked after the loop, since bs= may come after skip= or seek=. With bs=4096 the most is
    // 2251799813685247 blocks; one more would start at 2 to the power 63, just past the largest
    // signed 64-bit offset. When both are too large, skip is the one reported.
    if (options.skip > maxBlocks || options.seek > maxBlocks) {
        bool skip = options.skip > maxBlocks;
        std::fprintf(err, "Error: Invalid value specified for %s: %s\n", skip ? "skip" : "seek",
                     (skip ? skipText : seekText).c_str());
        return usageError(err, 1);
    }
    if (options.input.empty()) {
        std::fputs("Error: no input file was specified\n", err);
        return usageError(err, 2);
    }
    if (options.output.empty()) {
        std::fputs("Error: no output file was specified\n", err);
        return usageError(err, 3);
    }
    return 0;
}

void applyDerivedDdFlags(DdOptions& options)
{
    // Each side gets its default by itself: iflag=repeat alone becomes repeat and direct. When
    // direct and buffered are both named, both bits stay, and the copier looks only at direct.
    if (!(options.inputFlags & (DdInputFlag::kDirect | DdInputFlag::kBuffered)))
        options.inputFlags |= DdInputFlag::kDirect;
    if (!(options.outputFlags & (DdOutputFlag::kDirect | DdOutputFlag::kBuffered)))
        options.outputFlags |= DdOutputFlag::kDirect;
    if (options.inputFlags & DdInputFlag::kVss)
        options.conversions |= DdConversion::kVss;
    // Low-splash compares with what the output already holds, so openFiles() must not take
    // kCreateAlways for a file: that would empty it and leave nothing to compare with.
    if (options.conversions & DdConversion::kLowSplash)
        options.conversions |= DdConversion::kNoTruncate;
}

/*
 * Converts a virtual disk offset to a file offset or back and logs the answer. The arguments are
 * checked first, then the direction word picks one of two lookups declared in vhdx_offsets.h. A
 * lookup that fails is logged as a warning and still ends in 0, so the return value tells only
 * whether the command line was usable.
 */
#include "hostagents/zurozira/program/vhdx_command.h"

#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/core/path_utils.h"
#include "hostagents/zurozira/program/decimal_argument.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/hyperv/vhdx_offsets.h"

#include <string>

namespace {

constexpr const char* kUsage = "vhdx <v2p|p2v> <file> <offset>";

bool equalsIgnoringCase(const char* a, const char* b)
{
    for (; *a && *b; ++a, ++b) {
        char x = (*a >= 'a' && *a <= 'z') ? static_cast<char>(*a - 32) : *a;
        char y = (*b >= 'a' && *b <= 'z') ? static_cast<char>(*b - 32) : *b;
        if (x != y)
            return false;
    }
    // Equal only when both strings ended together: "v2" against "v2p" leaves a null against 'p'
    // and gives false.
    return *a == *b;
}

} // namespace

int runVhdxCommand(char** argv)
{
    TalvoroLogger::instance()->linePrefixEnabled = false;
    // The tests run left to right and stop at the first null, so no entry behind the end of argv
    // is read.
    if (!argv || !argv[0] || !argv[1] || !argv[2] || !argv[3]) {
        LOG_INFO(kUsage);
        return 1;
    }
    std::wstring path = collapseSeparators(platform::fromUtf8(argv[2]));
    std::string shownPath = platform::toUtf8(path);
    uint64_t offset = 0;
    if (!parseDecimalArgument(argv[3], offset)) {
        LOG_WARN("Invalid offset '%s': a decimal number is expected", argv[3]);
        LOG_INFO(kUsage);
        return 1;
    }

    if (equalsIgnoringCase(argv[1], "v2p")) {
        VhdxOffsetInfo info;
        int rc = vhdxVirtualOffsetToFile(path, offset, info);
        if (rc != 0) {
            LOG_WARN("getVirtualOffsetInfo(%s, %u) failed: %s", shownPath, offset, vhdxResultToString(rc));
        } else {
            LOG_INFO("block state: %s", vhdxBlockStateToString(static_cast<int32_t>(info.blockState)));
            LOG_INFO("physical offset: %u", info.fileOffset);
            LOG_INFO("block size: %u", info.blockSize);
            // Rounds the offset down to a multiple of the block size: block size 1000 and offset
            // 2500 give 1000 * 2 = 2000. A block size of 0 gives 0 instead of a division by zero.
            uint64_t blockStart = info.blockSize ? uint64_t(info.blockSize) * (offset / info.blockSize) : 0;
            LOG_INFO("start of block containing virtual offset: %u", blockStart);
            LOG_INFO("block start physical offset: %u", info.blockFileOffset);
        }
        return 0;
    }
    if (equalsIgnoringCase(argv[1], "p2v")) {
        VhdxOffsetInfo info;
        int rc = vhdxFileOffsetToVirtual(path, offset, info);
        if (rc == 0)
            LOG_INFO("Physical offset %,u -> virtual offset %,u", offset, info.virtualOffset);
        else if (rc == 2)
            LOG_WARN("findVirtualOffset(%s, %u) failed: Not supported", shownPath, offset);
        else if (rc == 3)
            LOG_WARN("findVirtualOffset(%s, %u) failed: Block is not present", shownPath, offset);
        else
            LOG_WARN("findVirtualOffset(%s, %u) failed: Generic failure", shownPath, offset);
        return 0;
    }
    // Reached with an unknown direction word, but only after the offset was parsed, so a bad
    // offset is reported first.
    LOG_INFO(kUsage);
    return 1;
}

// Appliance time stamps and zone texts as the Oracle code formats them: any text and zone gives at most 31
// characters and never fails, and a "GMT+hhmm" zone of digits moves a stamp of digits by exactly its offset.
// Input: the stamp, NUL, the zone, NUL, the format, NUL, the daylight flag ("1" sets it).
#include "fuzz/fuzz_support.h"
#include "fuzz/quiet_agent_log.h"
#include "hostagents/zurozira/oracle/oracle_util.h"

#include <cctype>
#include <string>

namespace {

bool digits(const std::string& text, size_t from, size_t to)
{
    for (size_t i = from; i < to; ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
    return to > from;
}

void checkOffset(const std::string& stamp, const std::string& zone, bool dst)
{
    if (zone.size() != 8 || (zone[3] != '+' && zone[3] != '-') || !digits(zone, 4, 8) || !digits(stamp, 0, stamp.size()) ||
        stamp.size() > 15 || (stamp.size() > 1 && stamp[0] == '0'))
        return;
    const long long minutes = std::stoll(zone.substr(4, 2)) * 60 + std::stoll(zone.substr(6, 2));
    const long long shifted = std::stoll(stamp) + (zone[3] == '+' ? 1 : -1) * minutes * 60000;
    if (shifted <= 0)
        return;
    const char* format = "%Y-%m-%d %H:%M:%S";
    fuzz::require(OracleUtil::formatTimeString(stamp, format, "GMT" + zone.substr(3), "", dst) ==
                      OracleUtil::formatTimeString(std::to_string(shifted), format, "GMT+0000", "", dst),
                  "a GMT zone moves the stamp by its offset");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::quietAgentLog();
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t position = 0;
    const std::string stamp = fuzz::nextField(input, position);
    const std::string zone = fuzz::nextField(input, position);
    const std::string format = fuzz::nextField(input, position);
    const bool dst = fuzz::nextField(input, position) == "1";
    const std::string formatted = OracleUtil::formatTimeString(stamp, format, zone, "", dst);
    fuzz::require(formatted.size() <= 31, "a time text fits its 32-byte buffer");
    checkOffset(stamp, zone, dst);
    return 0;
}

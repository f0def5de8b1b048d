#include "hostagents/zurozira/jobs/backup/records/mount_prop_value.h"

#include <cstdlib>

bool mountPropFlag(const std::string& value) { return value == "true"; }

int64_t mountPropNumber(const std::string& value)
{
    // strtoll gives 0 without digits and the nearest limit out of range, as the properties are read.
    return static_cast<int64_t>(std::strtoll(value.c_str(), nullptr, 10));
}

bool mountPropTextAcceptable(const std::string& value, bool wholeOptionText)
{
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || (c == ',' && !wholeOptionText))
            return false;
    }
    return true;
}

#pragma once
// Values the Hyper-V operations hand to WMI methods and properties.
#include "hostagents/platform/com_values.h"

#include <cstdint>

namespace hyperv_values {

inline platform::Variant int32Value(int32_t value)
{
    platform::Variant v;
    v.vt = platform::VT_I4;
    v.lVal = value;
    return v;
}

// A parameter that is set to nothing.
inline platform::Variant nullValue()
{
    platform::Variant v;
    v.vt = platform::VT_NULL;
    return v;
}

} // namespace hyperv_values

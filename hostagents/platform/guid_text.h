#pragma once
// GUID texts: the brace form "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" both ways (StringFromGUID2 in lower case,
// CLSIDFromString).
#include "hostagents/platform/com.h"
#include "hostagents/platform/guid.h"

#include <string>

namespace platform {

constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3);

// "{%.8x-%.4x-%.4x-%.2x%.2x-%.2x%.2x%.2x%.2x%.2x%.2x}".
std::string guidText(const GUID& guid);

// CLSIDFromString for the brace form (hexadecimal digits in either case): S_OK, or CO_E_CLASSSTRING with the GUID
// zeroed for any other text.
HRESULT clsidFromString(const std::wstring& text, GUID& guid);

} // namespace platform

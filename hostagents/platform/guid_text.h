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

// The RPC runtime's UUID texts: UuidToString gives 36 lower-case characters without braces; UuidFromString takes
// exactly that form in either case (no braces): RPC_S_OK or RPC_S_INVALID_STRING_UUID.
constexpr int32_t RPC_S_OK = 0;
constexpr int32_t RPC_S_INVALID_STRING_UUID = 1705;
std::wstring uuidToString(const GUID& guid);
int32_t uuidFromString(const std::wstring& text, GUID& guid);

} // namespace platform

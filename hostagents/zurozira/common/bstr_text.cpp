/*
 * Turns narrow text into BSTRs and back, and reports a failed allocation as a ComError whose
 * message shows the HRESULT in hex. Both constructors go through allocate, which widens the text
 * first.
 */
#include "hostagents/zurozira/common/bstr_text.h"

#include "rux/common/utils/encoding.h"

#include <cstdio>

namespace {

std::string resultText(platform::HRESULT hr)
{
    char text[32];
    std::snprintf(text, sizeof text, "COM error 0x%08X", static_cast<unsigned>(hr));
    return text;
}

platform::BSTR allocate(const char* text)
{
    // Null stays a null BSTR, while "" goes on and asks for a BSTR of length 0.
    if (!text)
        return nullptr;
    std::wstring wide = toWString(text);
    platform::BSTR bstr = platform::sysAllocStringLen(wide.c_str(), static_cast<uint32_t>(wide.size()));
    if (!bstr)
        throw ComError(platform::E_OUTOFMEMORY);
    return bstr;
}

} // namespace

ComError::ComError(platform::HRESULT hr) : std::runtime_error(resultText(hr)), result_(hr) {}

BstrText::BstrText(const char* text) : bstr_(allocate(text)) {}

BstrText::BstrText(const std::string& text) : bstr_(allocate(text.c_str())) {}

BstrText::~BstrText() { platform::sysFreeString(bstr_); }

platform::BSTR BstrText::release()
{
    platform::BSTR out = bstr_;
    // Cleared so that the destructor does not free what the caller now owns.
    bstr_ = nullptr;
    return out;
}

std::string bstrToNarrow(const wchar_t* bstr)
{
    uint32_t length = platform::sysStringLen(bstr);
    if (!bstr || length == 0)
        return {};
    return wideToAnsiString(std::wstring(bstr, length));
}

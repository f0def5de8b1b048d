#pragma once
// The conversions between the program's narrow text (the ANSI code page) and BSTRs that every WMI call goes
// through, and the exception that COM conversions raise.
#include "hostagents/platform/com_values.h"

#include <stdexcept>
#include <string>

// A COM conversion that failed, with its HRESULT (E_OUTOFMEMORY when a BSTR could not be allocated).
class ComError : public std::runtime_error {
public:
    explicit ComError(platform::HRESULT hr);
    platform::HRESULT result() const { return result_; }

private:
    platform::HRESULT result_;
};

// A BSTR made from narrow text for the length of one call, freed when the object goes. A null text gives a null
// BSTR. Raises ComError(E_OUTOFMEMORY) when the BSTR cannot be allocated.
class BstrText {
public:
    explicit BstrText(const char* text);
    explicit BstrText(const std::string& text);
    ~BstrText();
    BstrText(const BstrText&) = delete;
    BstrText& operator=(const BstrText&) = delete;

    platform::BSTR get() const { return bstr_; }
    // Gives the BSTR to the caller, who frees it.
    platform::BSTR release();

private:
    platform::BSTR bstr_ = nullptr;
};

// A BSTR as narrow text; a null or empty BSTR gives empty text.
std::string bstrToNarrow(const wchar_t* bstr);

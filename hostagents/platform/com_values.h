#pragma once
// The COM value types that WMI calls carry: BSTR (counted wide text), SAFEARRAY (one-dimensional arrays of one
// element type) and VARIANT (a typed value), with the runtime functions the agent uses on them. They keep the
// Windows type numbers and result codes, so code written against them reads as it would on Windows.
#include "hostagents/platform/com.h"

#include <cstdint>
#include <memory>

namespace platform {

constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005);
constexpr HRESULT DISP_E_BADVARTYPE = static_cast<HRESULT>(0x80020008);
constexpr HRESULT DISP_E_OVERFLOW = static_cast<HRESULT>(0x8002000A);
constexpr HRESULT DISP_E_BADINDEX = static_cast<HRESULT>(0x8002000B);
constexpr HRESULT DISP_E_ARRAYISLOCKED = static_cast<HRESULT>(0x8002000D);

// Counted wide text: the characters are preceded by their length and followed by a NUL; a null BSTR is empty text.
using BSTR = wchar_t*;

// nullptr when memory runs out (fault point "SysAllocStringLen"). A null `text` gives `length` zeroed characters.
BSTR sysAllocStringLen(const wchar_t* text, uint32_t length);
BSTR sysAllocString(const wchar_t* text);
void sysFreeString(BSTR text);
uint32_t sysStringLen(const wchar_t* text);

using VARTYPE = uint16_t;
using VARIANT_BOOL = int16_t;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

constexpr VARTYPE VT_EMPTY = 0;
constexpr VARTYPE VT_NULL = 1;
constexpr VARTYPE VT_I2 = 2;
constexpr VARTYPE VT_I4 = 3;
constexpr VARTYPE VT_R4 = 4;
constexpr VARTYPE VT_R8 = 5;
constexpr VARTYPE VT_BSTR = 8;
constexpr VARTYPE VT_BOOL = 11;
constexpr VARTYPE VT_UNKNOWN = 13;
constexpr VARTYPE VT_I1 = 16;
constexpr VARTYPE VT_UI1 = 17;
constexpr VARTYPE VT_UI2 = 18;
constexpr VARTYPE VT_UI4 = 19;
constexpr VARTYPE VT_I8 = 20;
constexpr VARTYPE VT_UI8 = 21;
constexpr VARTYPE VT_ARRAY = 0x2000;
constexpr VARTYPE VT_TYPEMASK = 0x0FFF;

// The common base of the objects a VARIANT can hold (IUnknown); asking for another interface is a dynamic cast.
class ComUnknown {
public:
    virtual ~ComUnknown() = default;
};

// A one-dimensional array of elements of one type: integers, reals, VARIANT_BOOL or BSTR (owned by the array).
struct SAFEARRAY {
    VARTYPE vt = VT_EMPTY;
    uint32_t elementSize = 0;
    int32_t lowerBound = 0;
    uint32_t count = 0;
    uint32_t locks = 0;
    void* data = nullptr;
};

// nullptr for an element type that arrays cannot hold here, or when memory runs out.
SAFEARRAY* safeArrayCreateVector(VARTYPE vt, int32_t lowerBound, uint32_t count);
// DISP_E_ARRAYISLOCKED while the data is accessed.
HRESULT safeArrayDestroy(SAFEARRAY* array);
// Locks the data and gives its address (fault point "SafeArrayAccessData").
HRESULT safeArrayAccessData(SAFEARRAY* array, void** data);
HRESULT safeArrayUnaccessData(SAFEARRAY* array);
// Dimension 1 only; DISP_E_BADINDEX for any other.
HRESULT safeArrayGetLBound(const SAFEARRAY* array, uint32_t dimension, int32_t* bound);
HRESULT safeArrayGetUBound(const SAFEARRAY* array, uint32_t dimension, int32_t* bound);
// Copies one element in (a BSTR element is copied, the caller keeps its own) or out (the caller frees the copy).
HRESULT safeArrayPutElement(SAFEARRAY* array, int32_t index, const void* value);
HRESULT safeArrayGetElement(const SAFEARRAY* array, int32_t index, void* value);
HRESULT safeArrayCopy(const SAFEARRAY* array, SAFEARRAY** copy);

// A typed value. Like the Windows VARIANT it owns what it holds (a BSTR, an array or an object) only through
// variantClear and variantCopy; `Variant` below does that on its own.
struct VARIANT {
    VARIANT() : vt(VT_EMPTY), ullVal(0) {}
    VARIANT(const VARIANT&) = delete;
    VARIANT& operator=(const VARIANT&) = delete;

    VARTYPE vt;
    union {
        int8_t cVal;
        uint8_t bVal;
        int16_t iVal;
        uint16_t uiVal;
        int32_t lVal;
        uint32_t ulVal;
        int64_t llVal;
        uint64_t ullVal;
        float fltVal;
        double dblVal;
        VARIANT_BOOL boolVal;
        BSTR bstrVal;
        SAFEARRAY* parray;
    };
    std::shared_ptr<ComUnknown> punkVal; // VT_UNKNOWN
};

// Empties the value (vt VT_EMPTY, all fields zero) without freeing what it held.
void variantInit(VARIANT* value);
// Frees what the value holds and empties it.
HRESULT variantClear(VARIANT* value);
// A deep copy; the destination is cleared first.
HRESULT variantCopy(VARIANT* destination, const VARIANT* source);
// The system's variant type conversion between the types above: numbers convert when the value fits
// (DISP_E_OVERFLOW otherwise), text parses as a number or as true/false, VT_EMPTY gives 0 or empty text; a null
// value, an array or an object converts to nothing else (DISP_E_TYPEMISMATCH). Source and destination may be one.
HRESULT variantChangeType(VARIANT* destination, const VARIANT* source, uint16_t flags, VARTYPE vt);

// A VARIANT that clears itself and copies deeply.
class Variant : public VARIANT {
public:
    Variant() = default;
    Variant(const Variant& other) : VARIANT() { variantCopy(this, &other); }
    Variant& operator=(const Variant& other)
    {
        if (this != &other)
            variantCopy(this, &other);
        return *this;
    }
    ~Variant() { variantClear(this); }
};

} // namespace platform

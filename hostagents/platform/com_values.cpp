/*
 * Allocates, copies, converts and frees counted strings, one-dimensional arrays and typed values
 * on the heap. A conversion reads its source into a Number, fits that to the target type and
 * touches the destination only once a result exists; conversion to text goes through numberText
 * instead. Ownership is by convention: plain BSTR and SAFEARRAY pointers have no destructor, so
 * whoever holds one must pass it to the matching free or destroy function. Raw access to array
 * data is counted in the array, and the count must be back at zero before the array can be
 * destroyed.
 */
#include "hostagents/platform/com_values.h"

#include "hostagents/platform/faults.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <limits>
#include <new>
#include <string>

namespace platform {
namespace {

// The length in bytes sits right before the characters, as on Windows.
uint32_t* bstrHeader(const wchar_t* text) { return reinterpret_cast<uint32_t*>(const_cast<wchar_t*>(text)) - 2; }

// Doubles as the list of element types an array may hold: 0 makes safeArrayCreateVector refuse the
// type. A new type that owns memory also needs its own branch in destroy, put, get and copy, as
// VT_BSTR has.
uint32_t elementSize(VARTYPE vt)
{
    switch (vt) {
    case VT_I1:
    case VT_UI1: return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL: return 2;
    case VT_I4:
    case VT_UI4:
    case VT_R4: return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8: return 8;
    case VT_BSTR: return sizeof(BSTR);
    default: return 0;
    }
}

// The subtraction is done in 64 bits because the difference of two int32_t values may not fit in
// 32. With lower bound 1 and count 3, indexes 1 to 3 give offsets 0 to 2; index 0 gives -1 and
// index 4 gives 3, both refused.
bool validIndex(const SAFEARRAY* array, int32_t index)
{
    int64_t offset = int64_t(index) - array->lowerBound;
    return offset >= 0 && offset < int64_t(array->count);
}

// A source value as one of three forms; `kind` says which.
struct Number {
    // No one form covers every source: int64_t stops at 9223372036854775807, uint64_t has no
    // negatives, and double cannot hold each integer beyond 2^53. Only the field that `kind` names
    // may be read.
    enum Kind { Signed, Unsigned, Real } kind = Signed;
    int64_t s = 0;
    uint64_t u = 0;
    double r = 0;
};

HRESULT readNumber(const VARIANT& v, Number& n)
{
    switch (v.vt) {
    case VT_EMPTY:
        n.kind = Number::Signed;
        n.s = 0;
        return S_OK;
    case VT_I1:
        n.kind = Number::Signed;
        n.s = v.cVal;
        return S_OK;
    case VT_I2:
        n.kind = Number::Signed;
        n.s = v.iVal;
        return S_OK;
    case VT_BOOL:
        n.kind = Number::Signed;
        // VARIANT_TRUE is -1 and stays so, which means that true converted to VT_I4 gives -1, not
        // 1.
        n.s = v.boolVal;
        return S_OK;
    case VT_I4:
        n.kind = Number::Signed;
        n.s = v.lVal;
        return S_OK;
    case VT_I8:
        n.kind = Number::Signed;
        n.s = v.llVal;
        return S_OK;
    case VT_UI1:
        n.kind = Number::Unsigned;
        n.u = v.bVal;
        return S_OK;
    case VT_UI2:
        n.kind = Number::Unsigned;
        n.u = v.uiVal;
        return S_OK;
    case VT_UI4:
        n.kind = Number::Unsigned;
        n.u = v.ulVal;
        return S_OK;
    case VT_UI8:
        n.kind = Number::Unsigned;
        n.u = v.ullVal;
        return S_OK;
    case VT_R4:
        n.kind = Number::Real;
        n.r = v.fltVal;
        return S_OK;
    case VT_R8:
        n.kind = Number::Real;
        n.r = v.dblVal;
        return S_OK;
    case VT_BSTR: {
        // The length comes from the BSTR header. A null BSTR has length 0, and the L"" stands in
        // because the string constructor needs a real pointer.
        std::wstring text(v.bstrVal ? v.bstrVal : L"", sysStringLen(v.bstrVal));
        size_t first = text.find_first_not_of(L" \t");
        size_t last = text.find_last_not_of(L" \t");
        // Blank text is a mismatch, unlike VT_EMPTY, which reads as 0.
        if (first == std::wstring::npos)
            return DISP_E_TYPEMISMATCH;
        text = text.substr(first, last - first + 1);
        if (wcscasecmp(text.c_str(), L"true") == 0) {
            n.kind = Number::Signed;
            n.s = VARIANT_TRUE;
            return S_OK;
        }
        if (wcscasecmp(text.c_str(), L"false") == 0) {
            n.kind = Number::Signed;
            n.s = 0;
            return S_OK;
        }
        const wchar_t* begin = text.c_str();
        wchar_t* end = nullptr;
        // The parsing functions set errno on overflow but do not reset it on success, so an old
        // ERANGE would otherwise be taken for a failure here.
        errno = 0;
        // Whole numbers stay out of double so that large ones keep their digits: 9007199254740993
        // would come back as 9007199254740992. Text without a minus sign is read as unsigned to
        // reach the upper half of the VT_UI8 range.
        if (text.find_first_of(L".eE") == std::wstring::npos) {
            if (text[0] == L'-') {
                n.kind = Number::Signed;
                n.s = std::wcstoll(begin, &end, 10);
            } else {
                n.kind = Number::Unsigned;
                n.u = std::wcstoull(begin, &end, 10);
            }
            if (errno == ERANGE)
                return DISP_E_OVERFLOW;
        } else {
            n.kind = Number::Real;
            n.r = std::wcstod(begin, &end);
        }
        // The number must take up the whole trimmed text: "12abc" stops at the "a", and "abc"
        // leaves `end` at the start, so both are mismatches.
        if (end == begin || *end != L'\0')
            return DISP_E_TYPEMISMATCH;
        return S_OK;
    }
    default: return DISP_E_TYPEMISMATCH;
    }
}

template <typename T>
HRESULT fitInteger(const Number& n, T& out)
{
    if (n.kind == Number::Real) {
        // In the default rounding mode halves go to the even neighbour: 2.5 becomes 2 and 3.5
        // becomes 4.
        double rounded = std::nearbyint(n.r);
        // Written as a negated "in range" test so that NaN, for which both comparisons are false,
        // is refused too.
        if (!(rounded >= double(std::numeric_limits<T>::min()) && rounded <= double(std::numeric_limits<T>::max())))
            return DISP_E_OVERFLOW;
        out = static_cast<T>(rounded);
        return S_OK;
    }
    if (n.kind == Number::Signed) {
        if constexpr (std::numeric_limits<T>::is_signed) {
            if (n.s < int64_t(std::numeric_limits<T>::min()) || n.s > int64_t(std::numeric_limits<T>::max()))
                return DISP_E_OVERFLOW;
        } else {
            // The sign is tested before the cast, since -1 as uint64_t is 18446744073709551615 and
            // would pass for a 64-bit target.
            if (n.s < 0 || uint64_t(n.s) > uint64_t(std::numeric_limits<T>::max()))
                return DISP_E_OVERFLOW;
        }
        out = static_cast<T>(n.s);
        return S_OK;
    }
    // Only the upper limit can be broken here, even for a signed target: 200 into int8_t exceeds
    // 127 and overflows.
    if (n.u > uint64_t(std::numeric_limits<T>::max()))
        return DISP_E_OVERFLOW;
    out = static_cast<T>(n.u);
    return S_OK;
}

// An empty result means that the type has no text form; convert tells that apart from VT_EMPTY,
// whose text is rightly empty.
std::wstring numberText(const VARIANT& v)
{
    wchar_t buffer[64];
    switch (v.vt) {
    case VT_I1: return std::to_wstring(v.cVal);
    case VT_I2: return std::to_wstring(v.iVal);
    case VT_I4: return std::to_wstring(v.lVal);
    case VT_I8: return std::to_wstring(v.llVal);
    case VT_UI1: return std::to_wstring(v.bVal);
    case VT_UI2: return std::to_wstring(v.uiVal);
    case VT_UI4: return std::to_wstring(v.ulVal);
    case VT_UI8: return std::to_wstring(v.ullVal);
    case VT_BOOL: return v.boolVal ? L"True" : L"False";
    // Seven digits for float and fifteen for double hide binary rounding noise: 0.1f widens to
    // about 0.100000001 but prints as 0.1. The text may therefore not give back exactly the same
    // bits when parsed.
    case VT_R4: std::swprintf(buffer, 64, L"%.7g", double(v.fltVal)); return buffer;
    case VT_R8: std::swprintf(buffer, 64, L"%.15g", v.dblVal); return buffer;
    default: return {};
    }
}

HRESULT convert(VARIANT* destination, const VARIANT* source, VARTYPE vt)
{
    // Must come before the refusals below: it lets a null, an object or an array be "converted" to
    // its own type as a copy.
    if (source->vt == vt)
        return variantCopy(destination, source);
    if ((source->vt & VT_ARRAY) || (vt & VT_ARRAY) || source->vt == VT_NULL || source->vt == VT_UNKNOWN ||
        vt == VT_NULL || vt == VT_UNKNOWN)
        return DISP_E_TYPEMISMATCH;
    if (vt == VT_EMPTY) {
        variantClear(destination);
        return S_OK;
    }
    if (vt == VT_BSTR) {
        std::wstring text = numberText(*source);
        if (source->vt != VT_EMPTY && text.empty())
            return DISP_E_TYPEMISMATCH;
        // The new string is allocated before the destination is cleared, so running out of memory
        // leaves the old value in place.
        BSTR result = sysAllocStringLen(text.c_str(), uint32_t(text.size()));
        if (!result)
            return E_OUTOFMEMORY;
        variantClear(destination);
        destination->vt = VT_BSTR;
        destination->bstrVal = result;
        return S_OK;
    }
    Number n;
    HRESULT hr = readNumber(*source, n);
    if (!succeeded(hr))
        return hr;
    VARIANT out;
    out.vt = vt;
    switch (vt) {
    case VT_I1: hr = fitInteger(n, out.cVal); break;
    case VT_UI1: hr = fitInteger(n, out.bVal); break;
    case VT_I2: hr = fitInteger(n, out.iVal); break;
    case VT_UI2: hr = fitInteger(n, out.uiVal); break;
    case VT_I4: hr = fitInteger(n, out.lVal); break;
    case VT_UI4: hr = fitInteger(n, out.ulVal); break;
    case VT_I8: hr = fitInteger(n, out.llVal); break;
    case VT_UI8: hr = fitInteger(n, out.ullVal); break;
    case VT_R4:
    case VT_R8: {
        // Integers beyond 2^53 may be rounded to the nearest double here.
        double r = n.kind == Number::Real ? n.r : n.kind == Number::Signed ? double(n.s) : double(n.u);
        if (vt == VT_R4)
            out.fltVal = float(r);
        else
            out.dblVal = r;
        break;
    }
    case VT_BOOL: {
        // Tests the unrounded value, so 0.4 is true as a VT_BOOL although it becomes 0 as an
        // integer.
        bool nonZero = n.kind == Number::Real ? n.r != 0 : n.kind == Number::Signed ? n.s != 0 : n.u != 0;
        out.boolVal = nonZero ? VARIANT_TRUE : VARIANT_FALSE;
        break;
    }
    default: return DISP_E_BADVARTYPE;
    }
    if (!succeeded(hr))
        return hr;
    variantClear(destination);
    destination->vt = out.vt;
    // Copies the whole eight-byte union whichever member was set. The VARIANT constructor zeroed
    // it, so the bytes beyond a narrower member are zero rather than leftovers.
    destination->ullVal = out.ullVal;
    return S_OK;
}

} // namespace

// Returns a pointer into the block, not to its start, so the result must be released with
// sysFreeString and not with free. With a four-byte wchar_t, "abc" takes 8 + 4 * 4 = 24 bytes and
// stores a length of 12. Embedded NULs survive because the length is counted.
BSTR sysAllocStringLen(const wchar_t* text, uint32_t length)
{
    if (injectedFault("SysAllocStringLen"))
        return nullptr;
    // Keeps the byte length within the 32-bit header field.
    if (length > (std::numeric_limits<uint32_t>::max() - 16) / sizeof(wchar_t))
        return nullptr;
    // Two 32-bit words in front keep the characters aligned for wchar_t.
    auto* block = static_cast<uint32_t*>(std::malloc(8 + (size_t(length) + 1) * sizeof(wchar_t)));
    if (!block)
        return nullptr;
    block[0] = 0;
    block[1] = length * uint32_t(sizeof(wchar_t));
    auto* chars = reinterpret_cast<wchar_t*>(block + 2);
    if (text)
        std::wmemcpy(chars, text, length);
    else
        std::wmemset(chars, 0, length);
    chars[length] = L'\0';
    return chars;
}

// Null gives null here, whereas sysAllocStringLen turns a null text into zeroed characters.
BSTR sysAllocString(const wchar_t* text)
{
    if (!text)
        return nullptr;
    return sysAllocStringLen(text, uint32_t(std::wcslen(text)));
}

void sysFreeString(BSTR text)
{
    if (text)
        std::free(bstrHeader(text));
}

// Reads the word before the characters, so a non-null argument must be a real BSTR; an ordinary
// literal has no such header.
uint32_t sysStringLen(const wchar_t* text) { return text ? bstrHeader(text)[1] / uint32_t(sizeof(wchar_t)) : 0; }

SAFEARRAY* safeArrayCreateVector(VARTYPE vt, int32_t lowerBound, uint32_t count)
{
    uint32_t size = elementSize(vt);
    if (size == 0)
        return nullptr;
    auto* array = new (std::nothrow) SAFEARRAY;
    if (!array)
        return nullptr;
    array->vt = vt;
    array->elementSize = size;
    array->lowerBound = lowerBound;
    array->count = count;
    // Zeroed memory makes each BSTR element start as null, which safeArrayPutElement relies on
    // when it frees the old element. An empty array still asks for one element, because calloc may
    // return null for zero and that would look like a lack of memory.
    array->data = std::calloc(count == 0 ? 1 : count, size);
    if (!array->data) {
        delete array;
        return nullptr;
    }
    return array;
}

HRESULT safeArrayDestroy(SAFEARRAY* array)
{
    // Accepting null lets variantClear empty an array value whose pointer was never set.
    if (!array)
        return S_OK;
    if (array->locks > 0)
        return DISP_E_ARRAYISLOCKED;
    if (array->vt == VT_BSTR) {
        auto* elements = static_cast<BSTR*>(array->data);
        for (uint32_t i = 0; i < array->count; ++i)
            sysFreeString(elements[i]);
    }
    std::free(array->data);
    delete array;
    return S_OK;
}

HRESULT safeArrayAccessData(SAFEARRAY* array, void** data)
{
    if (!array || !data)
        return E_INVALIDARG;
    // Fails before the lock is taken, so a failed call must not be paired with
    // safeArrayUnaccessData.
    if (auto code = injectedFault("SafeArrayAccessData"))
        return static_cast<HRESULT>(*code);
    ++array->locks;
    *data = array->data;
    return S_OK;
}

HRESULT safeArrayUnaccessData(SAFEARRAY* array)
{
    if (!array)
        return E_INVALIDARG;
    // An unmatched call is refused; the unsigned count would otherwise wrap and leave the array
    // locked.
    if (array->locks == 0)
        return E_UNEXPECTED;
    --array->locks;
    return S_OK;
}

HRESULT safeArrayGetLBound(const SAFEARRAY* array, uint32_t dimension, int32_t* bound)
{
    if (!array || !bound)
        return E_INVALIDARG;
    if (dimension != 1)
        return DISP_E_BADINDEX;
    *bound = array->lowerBound;
    return S_OK;
}

HRESULT safeArrayGetUBound(const SAFEARRAY* array, uint32_t dimension, int32_t* bound)
{
    if (!array || !bound)
        return E_INVALIDARG;
    if (dimension != 1)
        return DISP_E_BADINDEX;
    *bound = int32_t(int64_t(array->lowerBound) + int64_t(array->count) - 1);
    return S_OK;
}

// For VT_BSTR, `value` is the string itself, not the address of a BSTR variable; for other types
// it points to the element's bytes.
HRESULT safeArrayPutElement(SAFEARRAY* array, int32_t index, const void* value)
{
    if (!array || !value)
        return E_INVALIDARG;
    if (!validIndex(array, index))
        return DISP_E_BADINDEX;
    char* slot = static_cast<char*>(array->data) + size_t(index - array->lowerBound) * array->elementSize;
    if (array->vt == VT_BSTR) {
        const wchar_t* text = static_cast<const wchar_t*>(value);
        BSTR copy = sysAllocStringLen(text, sysStringLen(text));
        if (!copy)
            return E_OUTOFMEMORY;
        BSTR* element = reinterpret_cast<BSTR*>(slot);
        // The old string is freed only after the copy exists, so a failed allocation keeps the
        // element, and an element may be stored over itself.
        sysFreeString(*element);
        *element = copy;
        return S_OK;
    }
    std::memcpy(slot, value, array->elementSize);
    return S_OK;
}

// Unlike the put function, this takes the address of a BSTR variable for VT_BSTR. Whatever that
// variable held is overwritten, not freed.
HRESULT safeArrayGetElement(const SAFEARRAY* array, int32_t index, void* value)
{
    if (!array || !value)
        return E_INVALIDARG;
    if (!validIndex(array, index))
        return DISP_E_BADINDEX;
    const char* slot = static_cast<const char*>(array->data) + size_t(index - array->lowerBound) * array->elementSize;
    if (array->vt == VT_BSTR) {
        BSTR element = *reinterpret_cast<const BSTR*>(slot);
        BSTR copy = element ? sysAllocStringLen(element, sysStringLen(element)) : nullptr;
        if (element && !copy)
            return E_OUTOFMEMORY;
        *static_cast<BSTR*>(value) = copy;
        return S_OK;
    }
    std::memcpy(value, slot, array->elementSize);
    return S_OK;
}

HRESULT safeArrayCopy(const SAFEARRAY* array, SAFEARRAY** copy)
{
    if (!array || !copy)
        return E_INVALIDARG;
    SAFEARRAY* result = safeArrayCreateVector(array->vt, array->lowerBound, array->count);
    if (!result)
        return E_OUTOFMEMORY;
    if (array->vt == VT_BSTR) {
        auto* from = static_cast<const BSTR*>(array->data);
        for (uint32_t i = 0; i < array->count; ++i) {
            // Null strings are skipped: safeArrayPutElement refuses a null value, and the new slot
            // is null already.
            if (from[i] && !succeeded(safeArrayPutElement(result, array->lowerBound + int32_t(i), from[i]))) {
                safeArrayDestroy(result);
                return E_OUTOFMEMORY;
            }
        }
    } else {
        std::memcpy(result->data, array->data, size_t(array->count) * array->elementSize);
    }
    *copy = result;
    return S_OK;
}

void variantInit(VARIANT* value)
{
    value->vt = VT_EMPTY;
    value->ullVal = 0;
    // The object pointer lies outside the union and is reference-counted, so this gives up the
    // value's share in the object. A BSTR or array pointer is merely forgotten, which is why
    // variantClear frees those first.
    value->punkVal.reset();
}

HRESULT variantClear(VARIANT* value)
{
    if (!value)
        return E_INVALIDARG;
    if (value->vt & VT_ARRAY) {
        HRESULT hr = safeArrayDestroy(value->parray);
        // A locked array stays in the value untouched, so the caller can unlock it and clear
        // again.
        if (!succeeded(hr))
            return hr;
    } else if (value->vt == VT_BSTR) {
        sysFreeString(value->bstrVal);
    }
    variantInit(value);
    return S_OK;
}

HRESULT variantCopy(VARIANT* destination, const VARIANT* source)
{
    if (!destination || !source)
        return E_INVALIDARG;
    if (destination == source)
        return S_OK;
    // A plain VARIANT on purpose: it has no destructor that frees, so its string or array can pass
    // to the destination below. A Variant here would free what the destination had just received.
    VARIANT copy;
    copy.vt = source->vt;
    if (source->vt & VT_ARRAY) {
        if (source->parray) {
            HRESULT hr = safeArrayCopy(source->parray, &copy.parray);
            if (!succeeded(hr))
                return hr;
        }
    } else if (source->vt == VT_BSTR) {
        if (source->bstrVal) {
            copy.bstrVal = sysAllocStringLen(source->bstrVal, sysStringLen(source->bstrVal));
            if (!copy.bstrVal)
                return E_OUTOFMEMORY;
        }
    } else {
        copy.ullVal = source->ullVal;
        // Objects are shared, not duplicated: both values then refer to the same one.
        copy.punkVal = source->punkVal;
    }
    variantClear(destination);
    destination->vt = copy.vt;
    destination->ullVal = copy.ullVal;
    destination->punkVal = std::move(copy.punkVal);
    return S_OK;
}

// The flags parameter is ignored.
HRESULT variantChangeType(VARIANT* destination, const VARIANT* source, uint16_t, VARTYPE vt)
{
    if (!destination || !source)
        return E_INVALIDARG;
    if (destination != source)
        return convert(destination, source, vt);
    // Converting in place: work on a copy so a failure leaves the value as it was.
    Variant copy;
    HRESULT hr = variantCopy(&copy, source);
    if (succeeded(hr))
        hr = convert(destination, &copy, vt);
    return hr;
}

} // namespace platform

/*
 * Checks the platform's text, variant and array values: lengths of strings, conversions between
 * types, and locking and copying of arrays. Most cases compare a call's result code and then the
 * state it leaves, since a failed conversion must not disturb its destination. Faults are set for
 * a single call to show that running out of memory, or failing to reach an array's data, comes
 * back to the caller as a result.
 */
#include "hostagents/platform/com_values.h"

#include "hostagents/platform/faults.h"

#include <gtest/gtest.h>

#include <string>

using namespace platform;

namespace {

Variant text(const wchar_t* s)
{
    Variant v;
    v.vt = VT_BSTR;
    v.bstrVal = sysAllocString(s);
    return v;
}

Variant i4(int32_t n)
{
    Variant v;
    v.vt = VT_I4;
    v.lVal = n;
    return v;
}

TEST(ComValues, BstrKeepsItsLengthAndInnerNuls)
{
    // The length is given explicitly because counting up to the first NUL would stop after one
    // character.
    BSTR b = sysAllocStringLen(L"a\0b", 3);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(sysStringLen(b), 3u);
    EXPECT_EQ(std::wstring(b, 3), std::wstring(L"a\0b", 3));
    sysFreeString(b);
    // A null string counts as an empty one here.
    EXPECT_EQ(sysStringLen(nullptr), 0u);
    EXPECT_EQ(sysAllocString(nullptr), nullptr);

    clearFaults();
    setFault("SysAllocStringLen", 1, 1);
    EXPECT_EQ(sysAllocStringLen(L"x", 1), nullptr); // out of memory reaches the caller
    clearFaults();
}

TEST(ComValues, ChangeTypeConvertsWhatFitsAndRefusesTheRest)
{
    struct Case {
        const char* what;
        Variant from;
        VARTYPE to;
        HRESULT hr;
        uint64_t expected; // the converted value's bits, for numbers
    };
    Variant null;
    null.vt = VT_NULL;
    Variant empty;
    Variant negative = i4(-1);
    // Text is taken whole or not at all: blanks around 12 are ignored, but 7x is refused rather
    // than read as 7. A number must fit its target, so 70000 overflows the 65535 of a uint16.
    // Empty converts to 0, while null has no value to convert.
    Case cases[] = {
        {"text to uint64", text(L"4096"), VT_UI8, S_OK, 4096},
        {"text with a blank", text(L" 12 "), VT_UI4, S_OK, 12},
        {"text that is no number", text(L"7x"), VT_UI8, DISP_E_TYPEMISMATCH, 0},
        {"negative to unsigned", i4(-1), VT_UI4, DISP_E_OVERFLOW, 0},
        {"too large for uint16", i4(70000), VT_UI2, DISP_E_OVERFLOW, 0},
        {"int to bool", i4(5), VT_BOOL, S_OK, uint16_t(VARIANT_TRUE)},
        {"text true to bool", text(L"TRUE"), VT_BOOL, S_OK, uint16_t(VARIANT_TRUE)},
        {"null to number", null, VT_I4, DISP_E_TYPEMISMATCH, 0},
        {"empty to number", empty, VT_I4, S_OK, 0},
    };
    for (auto& c : cases) {
        Variant out;
        EXPECT_EQ(variantChangeType(&out, &c.from, 0, c.to), c.hr) << c.what;
        if (c.hr == S_OK) {
            EXPECT_EQ(out.vt, c.to) << c.what;
            // VARIANT_TRUE is -1 in 16 bits. The cast to uint16_t keeps it at 65535 on both sides
            // instead of extending its sign to 64 bits.
            uint64_t bits = c.to == VT_BOOL ? uint16_t(out.boolVal) : c.to == VT_UI2 ? out.uiVal : out.ullVal;
            EXPECT_EQ(bits, c.expected) << c.what;
        } else {
            EXPECT_EQ(out.vt, VT_EMPTY) << c.what; // a failed conversion leaves the destination alone
        }
    }
    Variant asText;
    ASSERT_EQ(variantChangeType(&asText, &negative, 0, VT_BSTR), S_OK);
    EXPECT_EQ(std::wstring(asText.bstrVal), L"-1");
}

TEST(ComValues, ObjectsAndArraysHaveNoTextForm)
{
    Variant object;
    object.vt = VT_UNKNOWN;
    object.punkVal = std::make_shared<ComUnknown>();
    Variant array;
    array.vt = VT_ARRAY | VT_I4;
    array.parray = safeArrayCreateVector(VT_I4, 0, 2);
    for (Variant* v : {&object, &array}) {
        Variant out;
        EXPECT_EQ(variantChangeType(&out, v, 0, VT_BSTR), DISP_E_TYPEMISMATCH);
    }
    // Converting in place keeps the value when the conversion fails.
    EXPECT_EQ(variantChangeType(&object, &object, 0, VT_BSTR), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(object.vt, VT_UNKNOWN);
}

TEST(ComValues, SafeArrayCopiesTextsAndStaysLockedWhileAccessed)
{
    // The lower bound is 1 and there are 2 elements, so indexes 1 and 2 are valid and 3 is the
    // first one past the end.
    SAFEARRAY* array = safeArrayCreateVector(VT_BSTR, 1, 2);
    ASSERT_NE(array, nullptr);
    BSTR a = sysAllocString(L"a");
    ASSERT_EQ(safeArrayPutElement(array, 1, a), S_OK);
    sysFreeString(a); // the array keeps its own copy
    EXPECT_EQ(safeArrayPutElement(array, 3, L"x"), DISP_E_BADINDEX);
    int32_t lower = 0, upper = 0;
    EXPECT_EQ(safeArrayGetLBound(array, 1, &lower), S_OK);
    EXPECT_EQ(safeArrayGetUBound(array, 1, &upper), S_OK);
    EXPECT_EQ(lower, 1);
    EXPECT_EQ(upper, 2);
    // The array has one dimension, and dimensions are numbered from 1.
    EXPECT_EQ(safeArrayGetUBound(array, 2, &upper), DISP_E_BADINDEX);

    void* data = nullptr;
    ASSERT_EQ(safeArrayAccessData(array, &data), S_OK);
    // The raw data counts from 0 whatever the lower bound, so element 1 is at data[0]. Element 2
    // was never filled and is null.
    EXPECT_EQ(std::wstring(static_cast<BSTR*>(data)[0]), L"a");
    EXPECT_EQ(static_cast<BSTR*>(data)[1], nullptr);
    // The refused call leaves the array whole, so it can still be used below once the access has
    // ended.
    EXPECT_EQ(safeArrayDestroy(array), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(safeArrayUnaccessData(array), S_OK);

    Variant holder;
    holder.vt = VT_ARRAY | VT_BSTR;
    // From here the array belongs to holder, so the test does not destroy it itself.
    holder.parray = array;
    Variant copy = holder; // deep: both free their own array
    EXPECT_NE(copy.parray, holder.parray);

    clearFaults();
    setFault("SafeArrayAccessData", 0x8000FFFF, 1);
    EXPECT_EQ(safeArrayAccessData(array, &data), E_UNEXPECTED);
    clearFaults();
}

} // namespace

/*
 * Wraps one WMI object and turns its properties into plain C++ values and back. Getters fetch a
 * property by name into a fresh Variant through read() or readArray() and let COM convert it,
 * except where WMI's delivery form needs special care. Setters fill a VARIANT and pass it to
 * put(), which logs failures, or to putDecimalText(), which does not. Embedded, spawned and cloned
 * objects come back in wrappers of their own. The only state is the object pointer; without it
 * reads give their defaults and puts fail.
 */
#include "hostagents/zurozira/common/wmi_instance.h"

#include "hostagents/platform/wmi_service.h"
#include "hostagents/zurozira/common/bstr_text.h"
#include "hostagents/zurozira/core/error_names.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "rux/common/utils/encoding.h"
#include "rux/common/utils/string_join.h"
#include "rux/common/utils/string_utils.h"

#include <cwchar>

using namespace platform;

namespace {

// A value converted to another VARIANT type; false when the conversion fails.
bool convertTo(const VARIANT& value, VARTYPE vt, Variant& converted)
{
    return succeeded(variantChangeType(&converted, &value, 0, vt));
}

// data points straight into the array, so the caller must hold the array's data access during the
// call and keep i below elementCount(). handled comes back false for an element type not listed
// here, which tells it apart from an element that is empty text.
std::string elementText(const SAFEARRAY* array, const void* data, uint32_t i, bool& handled)
{
    handled = true;
    switch (array->vt) {
    case VT_BSTR: return bstrToNarrow(static_cast<const BSTR*>(data)[i]);
    case VT_UI1: return std::to_string(static_cast<const uint8_t*>(data)[i]);
    case VT_UI2: return std::to_string(static_cast<const uint16_t*>(data)[i]);
    case VT_UI4: return std::to_string(static_cast<const uint32_t*>(data)[i]);
    case VT_UI8: return std::to_string(static_cast<const uint64_t*>(data)[i]);
    case VT_I1: return std::to_string(static_cast<const int8_t*>(data)[i]);
    case VT_I2: return std::to_string(static_cast<const int16_t*>(data)[i]);
    case VT_I4: return std::to_string(static_cast<const int32_t*>(data)[i]);
    case VT_I8: return std::to_string(static_cast<const int64_t*>(data)[i]);
    default: handled = false; return {};
    }
}

// The first dimension's element count; 0 when the bounds cannot be read.
uint32_t elementCount(const SAFEARRAY* array)
{
    int32_t lower = 0, upper = -1;
    if (!succeeded(safeArrayGetLBound(array, 1, &lower)) || !succeeded(safeArrayGetUBound(array, 1, &upper)))
        return 0;
    // Both bounds are inclusive: 0 to 4 makes 5 elements, while an empty array has bounds 0 and -1
    // and gives 0. The sum runs in 64 bits because the difference of two int32_t can overflow.
    return upper < lower ? 0 : static_cast<uint32_t>(int64_t(upper) - lower + 1);
}

} // namespace

bool isSecretPropertyName(const std::string& name)
{
    // A mark counts anywhere in the name, so "KeyProtector" is secret and so is "MonkeyCount"; a
    // needless match only hides a value in put()'s log line.
    for (const char* mark : {"password", "secret", "key"})
        if (findNoCase(name, mark) != std::string::npos)
            return true;
    return false;
}

WmiInstance::WmiInstance(WbemObjectPtr object) : object(std::move(object)) {}

WmiInstance::~WmiInstance() = default;

bool WmiInstance::read(const std::string& name, Variant& value) const
{
    BstrText bstrName(name);
    return object && succeeded(object->get(bstrName.get(), &value, nullptr));
}

bool WmiInstance::readArray(const std::string& name, Variant& value) const
{
    // VT_ARRAY is a flag bit combined with the element type, hence the & instead of an equality
    // test. The pointer is checked too, so callers can use value.parray at once.
    return read(name, value) && (value.vt & VT_ARRAY) && value.parray;
}

int32_t WmiInstance::getIntProperty(const std::string& name) const
{
    Variant value;
    if (!read(name, value))
        return 0;
    switch (value.vt) {
    case VT_I4: return value.lVal;
    case VT_I2: return value.iVal;
    case VT_UI1: return value.bVal;
    case VT_NULL:
    case VT_EMPTY: return 0;
    default: {
        // Not one of WMI's small-integer forms: the value converted, or 0.
        Variant converted;
        // WMI hands over 64-bit integers as text, so "42" still reads 42 here, while "4294967296"
        // does not fit VT_I4 and reads 0.
        return convertTo(value, VT_I4, converted) ? converted.lVal : 0;
    }
    }
}

bool WmiInstance::getBoolProperty(const std::string& name) const
{
    Variant value, converted;
    // The conversion turns any nonzero number into VARIANT_TRUE, which is -1, so the test is
    // against that constant and not 1. A null value does not convert and reads false.
    return read(name, value) && convertTo(value, VT_BOOL, converted) && converted.boolVal == VARIANT_TRUE;
}

uint16_t WmiInstance::getUInt16Property(const std::string& name) const
{
    Variant value, converted;
    // The conversion checks the range: 65535 passes, 65536 or a negative number does not fit
    // VT_UI2 and gives 0.
    return read(name, value) && convertTo(value, VT_UI2, converted) ? converted.uiVal : 0;
}

uint32_t WmiInstance::getUInt32Property(const std::string& name) const
{
    Variant value, converted;
    if (!read(name, value))
        return 0;
    // WMI delivers a uint32 in a signed VT_I4: values from 0x80000000 up (status codes) arrive negative and would
    // not convert, so the bits are taken as they are.
    if (value.vt == VT_I4)
        return static_cast<uint32_t>(value.lVal);
    return convertTo(value, VT_UI4, converted) ? converted.ulVal : 0;
}

uint64_t WmiInstance::getUInt64Property(const std::string& name) const
{
    Variant value, converted;
    return read(name, value) && convertTo(value, VT_UI8, converted) ? converted.ullVal : 0;
}

bool WmiInstance::readUInt64Property(const std::string& name, uint64_t& result) const
{
    Variant value, converted;
    if (!read(name, value) || value.vt == VT_NULL || !convertTo(value, VT_UI8, converted))
        return false;
    // Written only after every check has passed, so on false the caller's variable keeps its
    // earlier value.
    result = converted.ullVal;
    return true;
}

std::string WmiInstance::getStringProperty(const std::string& name) const
{
    Variant value;
    if (!read(name, value) || value.vt == VT_NULL)
        return {};
    // Arrays must be caught before the conversion below, which cannot turn them into a BSTR and
    // would end in ComError. The property is read a second time as a list, and elements that
    // elementText() does not handle are missing from it, so a boolean array reads "{}".
    if (value.vt & VT_ARRAY)
        return "{" + joinStrings(getStringArrayProperty(name), ", ") + "}";
    if (value.vt == VT_BSTR)
        return bstrToNarrow(value.bstrVal);
    Variant converted;
    HRESULT hr = variantChangeType(&converted, &value, 0, VT_BSTR);
    if (!succeeded(hr))
        throw ComError(hr);
    return bstrToNarrow(converted.bstrVal);
}

std::wstring WmiInstance::getWideStringProperty(const std::string& name) const
{
    Variant value;
    if (!read(name, value) || value.vt == VT_NULL)
        return {};
    if (value.vt != VT_BSTR) {
        HRESULT hr = variantChangeType(&value, &value, 0, VT_BSTR);
        if (!succeeded(hr))
            throw ComError(hr);
    }
    // The length comes from the BSTR itself, so text with embedded null characters stays whole. A
    // null BSTR is a valid value and means empty text.
    return value.bstrVal ? std::wstring(value.bstrVal, sysStringLen(value.bstrVal)) : std::wstring();
}

std::vector<std::string> WmiInstance::getStringArrayProperty(const std::string& name) const
{
    std::vector<std::string> list;
    Variant value;
    if (!readArray(name, value))
        return list;
    void* data = nullptr;
    if (!succeeded(safeArrayAccessData(value.parray, &data))) {
        TAL_LOG(LogChannel::GENERIC, LogLevel::WARN,
                "WmiInstance::getStringArrayProperty: Failed to access safe array");
        return list;
    }
    // The array stays locked from safeArrayAccessData until safeArrayUnaccessData; an early return
    // added in between would have to release it first.
    uint32_t count = elementCount(value.parray);
    for (uint32_t i = 0; i < count; ++i) {
        bool handled = false;
        std::string text = elementText(value.parray, data, i, handled);
        if (handled)
            list.push_back(text);
        else
            TAL_LOG(LogChannel::GENERIC, LogLevel::WARN,
                    "WmiInstance::getStringArrayProperty: Unhandled type %04x found in property %s",
                    static_cast<unsigned>(value.vt), name);
    }
    safeArrayUnaccessData(value.parray);
    return list;
}

std::vector<uint64_t> WmiInstance::getUInt64ArrayProperty(const std::string& name) const
{
    std::vector<uint64_t> list;
    Variant value;
    if (!readArray(name, value))
        return list;
    void* data = nullptr;
    HRESULT hr = safeArrayAccessData(value.parray, &data);
    if (!succeeded(hr)) {
        TAL_LOG(LogChannel::GENERIC, LogLevel::WARN,
                "WmiInstance::getUInt64ArrayProperty: Failed to access safe array: %s", SystemError(hr));
        return list;
    }
    // The array's own element type decides, whereas the warning shows the variant's type including
    // the array flag: an array of VT_I4 appears as 2003.
    if (value.parray->vt == VT_BSTR) {
        uint32_t count = elementCount(value.parray);
        for (uint32_t i = 0; i < count; ++i) {
            const BSTR element = static_cast<const BSTR*>(data)[i];
            // A null element counts as 0, so the list keeps the array's positions. Parsing stops
            // at the first character that is no digit: "12 MB" gives 12 and "abc" gives 0.
            list.push_back(element ? std::wcstoull(element, nullptr, 10) : 0);
        }
    } else {
        TAL_LOG(LogChannel::GENERIC, LogLevel::WARN,
                "WmiInstance::getUInt64ArrayProperty: Unhandled type %04x found in property %s",
                static_cast<unsigned>(value.vt), name);
    }
    safeArrayUnaccessData(value.parray);
    return list;
}

std::shared_ptr<WmiInstance> WmiInstance::getObjectProperty(const std::string& name) const
{
    Variant value;
    if (!read(name, value) || value.vt != VT_UNKNOWN)
        return nullptr;
    // WMI passes an embedded object as VT_UNKNOWN, and the cast finds out whether it is a WMI
    // object at all. The new wrapper shares ownership of it, so it may outlive this instance.
    auto inner = std::dynamic_pointer_cast<WbemClassObject>(value.punkVal);
    return inner ? std::make_shared<WmiInstance>(inner) : nullptr;
}

std::string WmiInstance::getObjectStringProperty(const std::string& objectName, const std::string& propertyName) const
{
    auto inner = getObjectProperty(objectName);
    return inner ? inner->getStringProperty(propertyName) : std::string();
}

std::string WmiInstance::getRelPath() const { return getStringProperty("__RELPATH"); }

int32_t WmiInstance::getReturnValue() const { return getIntProperty("ReturnValue"); }

HRESULT WmiInstance::put(const std::string& name, const VARIANT& value)
{
    BstrText bstrName(name);
    HRESULT hr = object ? object->put(bstrName.get(), &value, 0) : E_POINTER;
    if (!succeeded(hr)) {
        // The mask comes first and is replaced only for a name without a secret mark, so a marked
        // value is not even converted. A value without a text form, such as an array, is shown
        // empty.
        std::string shown = "****";
        if (!isSecretPropertyName(name)) {
            Variant text;
            shown = convertTo(value, VT_BSTR, text) ? bstrToNarrow(text.bstrVal) : std::string();
        }
        TAL_LOG(LogChannel::GENERIC, LogLevel::WARN, "WmiInstance::put(%s, %s) using type %d failed: %s", name, shown,
                static_cast<int>(value.vt), wbemErrorName(hr));
    }
    return hr;
}

bool WmiInstance::setProperty(const std::string& name, const std::vector<std::string>& texts)
{
    Variant value;
    value.parray = safeArrayCreateVector(VT_BSTR, 0, static_cast<uint32_t>(texts.size()));
    if (!value.parray) {
        TAL_LOG(LogChannel::GENERIC, LogLevel::WARN, "WmiInstance::setProperty(%s) failed to make a COM array: %s",
                name, wbemErrorName(E_OUTOFMEMORY));
        return false;
    }
    // Set only once the array exists, so a failed creation does not leave a variant that claims an
    // array behind a null pointer.
    value.vt = VT_ARRAY | VT_BSTR;
    for (size_t i = 0; i < texts.size(); ++i) {
        BstrText text(texts[i]);
        // SafeArrayPutElement stores its own copy of a BSTR, so text may free its string at the
        // end of each round.
        HRESULT hr = safeArrayPutElement(value.parray, static_cast<int32_t>(i), text.get());
        if (!succeeded(hr)) {
            TAL_LOG(LogChannel::GENERIC, LogLevel::WARN,
                    "WmiInstance::setProperty(%s) failed to add %s to a COM array: %s", name, texts[i],
                    wbemErrorName(hr));
            return false;
        }
    }
    return succeeded(put(name, value));
}

HRESULT WmiInstance::putBool(const std::string& name, bool flag)
{
    Variant value;
    value.vt = VT_BOOL;
    value.boolVal = flag ? VARIANT_TRUE : VARIANT_FALSE;
    return put(name, value);
}

HRESULT WmiInstance::putString(const std::string& name, const std::string& text)
{
    Variant value;
    value.vt = VT_BSTR;
    value.bstrVal = BstrText(text).release();
    return put(name, value);
}

HRESULT WmiInstance::putDecimalText(const std::string& name, const std::string& decimal, CIMTYPE type)
{
    Variant value;
    value.vt = VT_BSTR;
    value.bstrVal = BstrText(decimal).release();
    BstrText bstrName(name);
    // The explicit CIM type tells WMI which integer the text stands for, which a VT_BSTR alone
    // does not say.
    return object ? object->put(bstrName.get(), &value, type) : E_POINTER;
}

HRESULT WmiInstance::putUInt64Text(const std::string& name, const std::string& decimal)
{
    return putDecimalText(name, decimal, CIM_UINT64);
}

HRESULT WmiInstance::putTargetMemoryBuffer(const std::string& decimal)
{
    return putDecimalText("TargetMemoryBuffer", decimal, CIM_UINT32);
}

std::shared_ptr<WmiInstance> WmiInstance::spawnInstance() const
{
    WbemObjectPtr instance;
    if (!object || !succeeded(object->spawnInstance(&instance)) || !instance)
        return nullptr;
    return std::make_shared<WmiInstance>(instance);
}

std::shared_ptr<WmiInstance> WmiInstance::clone() const
{
    WbemObjectPtr copy;
    // The copy is separate, so later puts on one object do not show in the other, whereas
    // getObject() shares the same one.
    if (!object || !succeeded(object->clone(&copy)) || !copy)
        return nullptr;
    return std::make_shared<WmiInstance>(copy);
}

WbemObjectPtr WmiInstance::getObject() const { return object; }

std::string WmiInstance::objectText(uint32_t format) const
{
    std::shared_ptr<WbemObjectTextSource> source;
    if (!object || !succeeded(wmiService().createObjectTextSource(&source)) || !source)
        return {};
    BSTR text = nullptr;
    if (!succeeded(source->getText(0, *object, format, &text)))
        return {};
    // The BSTR belongs to this function after getText, so it is copied first and freed next. A
    // null one has length 0 and gives empty text.
    std::string narrow = wideToAnsiString(std::wstring(text ? text : L"", sysStringLen(text)));
    sysFreeString(text);
    return narrow;
}

std::string WmiInstance::toCimXml() const { return objectText(WMI_OBJ_TEXT_CIM_DTD_2_0); }

std::string WmiInstance::toWmiXml() const { return objectText(WMI_OBJ_TEXT_WMI_DTD_2_0); }

/*
 * Models a WMI object as a shared constant class definition plus one value slot per property,
 * where slot i belongs to property i. Incoming values pass through toPropertyValue and toScalar in
 * put, which store them in the delivered form, so get can copy a slot out without converting it.
 * Paths are not stored but built from the key slots on each request. A method's parameters come
 * from getMethod as class objects, from which spawnInstance makes the instances to fill. The
 * COM-style calls check their arguments first, then ask for an injected fault, and only then do
 * their work.
 */
#include "hostagents/platform/wmi_object.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/wmi_object_path.h"

#include <cwchar>

namespace platform {
namespace {

// The type is set only once the string exists, so a failed allocation does not leave v claiming a
// string it lacks. On success v owns the string.
HRESULT putText(Variant& v, const std::wstring& text)
{
    variantClear(&v);
    BSTR b = sysAllocStringLen(text.c_str(), uint32_t(text.size()));
    if (!b)
        return E_OUTOFMEMORY;
    v.vt = VT_BSTR;
    v.bstrVal = b;
    return S_OK;
}

// The narrowest VARIANT type that checks the range of a CIM integer type.
VARTYPE rangeType(CIMTYPE type)
{
    switch (type) {
    case CIM_SINT8: return VT_I1;
    case CIM_UINT8: return VT_UI1;
    case CIM_SINT16: return VT_I2;
    case CIM_UINT16: return VT_UI2;
    case CIM_CHAR16: return VT_UI2;
    case CIM_SINT32: return VT_I4;
    case CIM_UINT32: return VT_UI4;
    case CIM_SINT64: return VT_I8;
    case CIM_UINT64: return VT_UI8;
    default: return VT_EMPTY;
    }
}

// Integers are converted twice: first to the type that checks the CIM range, then to the type WMI
// delivers. A CIM_UINT16 given 70000 fails at VT_UI2, although the VT_I4 it is delivered in could
// hold it; 40000 passes and is stored as VT_I4.
HRESULT toScalar(const VARIANT& value, CIMTYPE type, Variant& stored)
{
    switch (type) {
    case CIM_STRING:
    case CIM_DATETIME:
    case CIM_REFERENCE:
        // Text types take only strings; a number is refused here rather than formatted.
        if (value.vt != VT_BSTR)
            return WBEM_E_TYPE_MISMATCH;
        return variantCopy(&stored, &value);
    case CIM_OBJECT:
        // The cast also refuses a null object pointer and objects of another kind.
        if (value.vt != VT_UNKNOWN || !std::dynamic_pointer_cast<WbemClassObject>(value.punkVal))
            return WBEM_E_TYPE_MISMATCH;
        return variantCopy(&stored, &value);
    case CIM_BOOLEAN: return succeeded(variantChangeType(&stored, &value, 0, VT_BOOL)) ? S_OK : WBEM_E_TYPE_MISMATCH;
    case CIM_REAL32: return succeeded(variantChangeType(&stored, &value, 0, VT_R4)) ? S_OK : WBEM_E_TYPE_MISMATCH;
    case CIM_REAL64: return succeeded(variantChangeType(&stored, &value, 0, VT_R8)) ? S_OK : WBEM_E_TYPE_MISMATCH;
    default: break;
    }
    VARTYPE range = rangeType(type);
    // Reached by a CIM type that is neither handled above nor an integer.
    if (range == VT_EMPTY)
        return WBEM_E_TYPE_MISMATCH;
    Variant checked;
    if (!succeeded(variantChangeType(&checked, &value, 0, range)))
        return WBEM_E_TYPE_MISMATCH;
    VARTYPE delivered = deliveredVarType(type);
    // This is the way of 64-bit integers: range-checked as numbers, then kept as decimal text.
    if (delivered == VT_BSTR)
        return variantChangeType(&stored, &checked, 0, VT_BSTR);
    if (type == CIM_UINT32) {
        // WMI hands unsigned 32-bit values over in a signed VT_I4, bits unchanged.
        variantClear(&stored);
        // 4294967295 is stored as -1. An ordinary conversion to VT_I4 would refuse values above
        // 2147483647, so the bits are copied by hand.
        stored.vt = VT_I4;
        stored.lVal = static_cast<int32_t>(checked.ulVal);
        return S_OK;
    }
    return succeeded(variantChangeType(&stored, &checked, 0, delivered)) ? S_OK : WBEM_E_TYPE_MISMATCH;
}

} // namespace

// The index is also the position in an object's values_, so the order of properties must not
// change once objects of the class exist.
int WbemClassDef::propertyIndex(const std::wstring& propertyName) const
{
    for (size_t i = 0; i < properties.size(); ++i)
        if (equalsNoCase(properties[i].name, propertyName))
            return int(i);
    return -1;
}

// The pointer leads into the definition's own vector and is valid only while that definition lives
// unchanged.
const WbemMethodDef* WbemClassDef::method(const std::wstring& methodName) const
{
    for (const auto& m : methods)
        if (equalsNoCase(m.name, methodName))
            return &m;
    return nullptr;
}

bool WbemClassDef::hasQualifier(const std::wstring& qualifier) const
{
    for (const auto& q : qualifiers)
        if (equalsNoCase(q, qualifier))
            return true;
    return false;
}

// No superclass definition is looked up, so derivation has to hold the whole chain, not just the
// direct parent.
bool WbemClassDef::isA(const std::wstring& className) const
{
    if (equalsNoCase(name, className))
        return true;
    for (const auto& d : derivation)
        if (equalsNoCase(d, className))
            return true;
    return false;
}

VARTYPE deliveredVarType(CIMTYPE type)
{
    // The array flag is carried over separately, so an array of CIM_UINT32 gives VT_ARRAY | VT_I4.
    VARTYPE array = (type & CIM_FLAG_ARRAY) ? VT_ARRAY : 0;
    switch (type & ~CIM_FLAG_ARRAY) {
    case CIM_UINT8: return array | VT_UI1;
    case CIM_SINT8:
    case CIM_SINT16:
    case CIM_CHAR16: return array | VT_I2;
    case CIM_UINT16:
    case CIM_SINT32:
    case CIM_UINT32: return array | VT_I4;
    case CIM_REAL32: return array | VT_R4;
    case CIM_REAL64: return array | VT_R8;
    case CIM_BOOLEAN: return array | VT_BOOL;
    case CIM_OBJECT: return array | VT_UNKNOWN;
    // Strings, dates, references and 64-bit integers all end here, as text.
    default: return array | VT_BSTR;
    }
}

// The array flag is masked off, so an array reports the name of its element type. A type without a
// case of its own reads as "string".
const char* cimTypeName(CIMTYPE type)
{
    switch (type & ~CIM_FLAG_ARRAY) {
    case CIM_SINT8: return "sint8";
    case CIM_UINT8: return "uint8";
    case CIM_SINT16: return "sint16";
    case CIM_UINT16: return "uint16";
    case CIM_SINT32: return "sint32";
    case CIM_UINT32: return "uint32";
    case CIM_SINT64: return "sint64";
    case CIM_UINT64: return "uint64";
    case CIM_REAL32: return "real32";
    case CIM_REAL64: return "real64";
    case CIM_BOOLEAN: return "boolean";
    case CIM_DATETIME: return "datetime";
    case CIM_REFERENCE: return "reference";
    case CIM_CHAR16: return "char16";
    case CIM_OBJECT: return "object";
    default: return "string";
    }
}

HRESULT toPropertyValue(const VARIANT& value, CIMTYPE type, Variant& stored)
{
    // Clearing comes before value is read, so value and stored must be different objects.
    variantClear(&stored);
    if (value.vt == VT_NULL || value.vt == VT_EMPTY) {
        stored.vt = VT_NULL;
        return S_OK;
    }
    if (!(type & CIM_FLAG_ARRAY)) {
        // A scalar never becomes a one-element array, nor an array a scalar; either mismatch is
        // refused.
        if (value.vt & VT_ARRAY)
            return WBEM_E_TYPE_MISMATCH;
        return toScalar(value, type, stored);
    }
    // Arrays of embedded objects are not kept by this stand-in.
    CIMTYPE elementType = type & ~CIM_FLAG_ARRAY;
    if (!(value.vt & VT_ARRAY) || !value.parray || elementType == CIM_OBJECT)
        return WBEM_E_TYPE_MISMATCH;
    const SAFEARRAY* from = value.parray;
    VARTYPE elementVt = VARTYPE(deliveredVarType(elementType) & VT_TYPEMASK);
    SAFEARRAY* to = safeArrayCreateVector(elementVt, 0, from->count);
    if (!to)
        return E_OUTOFMEMORY;
    for (uint32_t i = 0; i < from->count; ++i) {
        Variant element;
        element.vt = from->vt;
        // The source may start at any lower bound while the result starts at 0: a three-element
        // array based at 5 is read at 5, 6, 7 and written at 0, 1, 2.
        HRESULT hr = safeArrayGetElement(from, from->lowerBound + int32_t(i),
                                         from->vt == VT_BSTR ? static_cast<void*>(&element.bstrVal)
                                                             : static_cast<void*>(&element.ullVal));
        Variant converted;
        if (succeeded(hr))
            hr = toScalar(element, elementType, converted);
        // A string element is passed as the BSTR itself, other types by the address of their
        // value, as the SAFEARRAY calls expect.
        if (succeeded(hr))
            hr = safeArrayPutElement(to, int32_t(i),
                                     elementVt == VT_BSTR ? static_cast<const void*>(converted.bstrVal)
                                                          : static_cast<const void*>(&converted.ullVal));
        // One element that does not convert fails the whole array, and stored is left without a
        // value. Running out of memory keeps its own code; other failures become a type mismatch.
        if (!succeeded(hr)) {
            safeArrayDestroy(to);
            return hr == E_OUTOFMEMORY ? hr : WBEM_E_TYPE_MISMATCH;
        }
    }
    stored.vt = VT_ARRAY | elementVt;
    stored.parray = to;
    return S_OK;
}

// When the result is false, text is left as it was.
bool valueText(const VARIANT& value, std::wstring& text)
{
    if (value.vt == VT_BSTR) {
        // The length comes from the BSTR rather than from a terminator, so embedded NUL characters
        // survive; a null BSTR reads as empty text.
        text.assign(value.bstrVal ? value.bstrVal : L"", sysStringLen(value.bstrVal));
        return true;
    }
    if (value.vt == VT_BOOL) {
        text = value.boolVal ? L"TRUE" : L"FALSE";
        return true;
    }
    if ((value.vt & VT_ARRAY) || value.vt == VT_NULL || value.vt == VT_EMPTY || value.vt == VT_UNKNOWN)
        return false;
    Variant converted;
    if (!succeeded(variantChangeType(&converted, &value, 0, VT_BSTR)))
        return false;
    text.assign(converted.bstrVal ? converted.bstrVal : L"", sysStringLen(converted.bstrVal));
    return true;
}

// The slots are sized through def_, not def, which has been moved from by then. This relies on
// def_ being declared before values_, and def must not be null.
WbemClassObject::WbemClassObject(std::shared_ptr<const WbemClassDef> def, Genus genus, std::wstring server,
                                 std::wstring nameSpace)
    : def_(std::move(def)), genus_(genus), server_(std::move(server)), nameSpace_(std::move(nameSpace)),
      values_(def_->properties.size())
{
    // An unset property reads as VT_NULL, not as VT_EMPTY.
    for (auto& v : values_)
        v.vt = VT_NULL;
}

const Variant* WbemClassObject::value(const std::wstring& propertyName) const
{
    int i = def_->propertyIndex(propertyName);
    return i < 0 ? nullptr : &values_[size_t(i)];
}

// Writing through this slot skips the conversion and checks of put, so the caller must store the
// delivered type itself.
Variant* WbemClassObject::mutableValue(const std::wstring& propertyName)
{
    int i = def_->propertyIndex(propertyName);
    return i < 0 ? nullptr : &values_[size_t(i)];
}

std::wstring WbemClassObject::relPath() const
{
    if (genus_ == Genus::Class)
        return def_->name;
    WbemObjectPath path;
    path.className = def_->name;
    bool anyKey = false;
    for (size_t i = 0; i < def_->properties.size(); ++i) {
        const auto& p = def_->properties[i];
        if (!p.key)
            continue;
        anyKey = true;
        WbemKeyBinding key;
        key.name = p.name;
        // One null key is enough to give an empty path, which get reports as a null __RELPATH and
        // __PATH.
        if (!valueText(values_[i], key.value))
            return {}; // an instance whose keys are not all set has no path yet
        // The declared type decides, not the stored one: a CIM_UINT64 key is held as text but
        // written Id=42, while a string key is written Id="42".
        key.quoted = p.type == CIM_STRING || p.type == CIM_DATETIME || p.type == CIM_REFERENCE;
        path.keys.push_back(key);
    }
    // A class without key properties is addressed as Class=@.
    if (!anyKey)
        path.singleton = true;
    return formatRelativePath(path);
}

// The result looks like \\HOST\root\cimv2:Class.Id=1. Without a namespace the relative path is
// returned alone.
std::wstring WbemClassObject::fullPath() const
{
    std::wstring rel = relPath();
    if (rel.empty() || nameSpace_.empty())
        return rel;
    return L"\\\\" + server_ + L"\\" + nameSpace_ + L":" + rel;
}

HRESULT WbemClassObject::get(const wchar_t* name, VARIANT* out, CIMTYPE* type) const
{
    if (!name)
        return WBEM_E_INVALID_PARAMETER;
    if (auto code = injectedFault("Get"))
        return static_cast<HRESULT>(*code);
    std::wstring n = name;
    Variant result;
    CIMTYPE resultType = CIM_STRING;
    // The "__" prefix is reserved for system properties, so such a name is never looked up in the
    // class definition.
    if (n.rfind(L"__", 0) == 0) {
        // Folding the case makes __CLASS and __class the same name.
        std::wstring upper = lowerAscii(n);
        HRESULT hr = S_OK;
        if (upper == L"__class")
            hr = putText(result, def_->name);
        else if (upper == L"__superclass")
            hr = def_->superclass.empty() ? (result.vt = VT_NULL, S_OK) : putText(result, def_->superclass);
        else if (upper == L"__relpath")
            hr = relPath().empty() ? (result.vt = VT_NULL, S_OK) : putText(result, relPath());
        else if (upper == L"__path")
            hr = fullPath().empty() ? (result.vt = VT_NULL, S_OK) : putText(result, fullPath());
        else if (upper == L"__namespace")
            hr = putText(result, nameSpace_);
        else if (upper == L"__server")
            hr = putText(result, server_);
        else if (upper == L"__genus") {
            result.vt = VT_I4;
            result.lVal = static_cast<int32_t>(genus_);
            resultType = CIM_SINT32;
        } else if (upper == L"__derivation") {
            SAFEARRAY* array = safeArrayCreateVector(VT_BSTR, 0, uint32_t(def_->derivation.size()));
            if (!array)
                return E_OUTOFMEMORY;
            for (size_t i = 0; i < def_->derivation.size(); ++i) {
                BSTR b = sysAllocString(def_->derivation[i].c_str());
                safeArrayPutElement(array, int32_t(i), b);
                // The array holds its own copy of the string, so this one is released.
                sysFreeString(b);
            }
            result.vt = VT_ARRAY | VT_BSTR;
            result.parray = array;
            resultType = CIM_STRING | CIM_FLAG_ARRAY;
        } else {
            return WBEM_E_NOT_FOUND;
        }
        if (!succeeded(hr))
            return hr;
    } else {
        int i = def_->propertyIndex(n);
        if (i < 0)
            return WBEM_E_NOT_FOUND;
        HRESULT hr = variantCopy(&result, &values_[size_t(i)]);
        if (!succeeded(hr))
            return hr;
        resultType = def_->properties[size_t(i)].type;
    }
    // Both outputs are optional and are written only after the value has been obtained, so an
    // unknown name leaves them untouched.
    if (out) {
        HRESULT hr = variantCopy(out, &result);
        if (!succeeded(hr))
            return hr;
    }
    if (type)
        *type = resultType;
    return WBEM_S_NO_ERROR;
}

HRESULT WbemClassObject::put(const wchar_t* name, const VARIANT* value, CIMTYPE type)
{
    if (!name)
        return WBEM_E_INVALID_PARAMETER;
    if (auto code = injectedFault("Put"))
        return static_cast<HRESULT>(*code);
    std::wstring n = name;
    // Any name with the prefix is refused as read-only, even one that get would not find.
    if (n.rfind(L"__", 0) == 0)
        return WBEM_E_READ_ONLY;
    int i = def_->propertyIndex(n);
    if (i < 0)
        return WBEM_E_NOT_FOUND;
    const WbemPropertyDef& p = def_->properties[size_t(i)];
    // The comparison includes the array flag, so naming the element type for an array property is
    // a mismatch.
    if (type != 0 && type != p.type)
        return WBEM_E_TYPE_MISMATCH;
    Variant stored;
    Variant empty;
    // A null pointer is treated like an empty VARIANT and makes the property null.
    HRESULT hr = toPropertyValue(value ? *value : empty, p.type, stored);
    if (!succeeded(hr))
        return hr;
    // Assigned only after a successful conversion, so a failed put keeps the old value.
    values_[size_t(i)] = stored;
    return WBEM_S_NO_ERROR;
}

HRESULT WbemClassObject::getMethod(const wchar_t* name, std::shared_ptr<WbemClassObject>* in,
                                   std::shared_ptr<WbemClassObject>* out) const
{
    if (!name)
        return WBEM_E_INVALID_PARAMETER;
    if (auto code = injectedFault("GetMethod"))
        return static_cast<HRESULT>(*code);
    const WbemMethodDef* m = def_->method(name);
    if (!m)
        return WBEM_E_NOT_FOUND;
    // Wraps a parameter list in a class definition of its own, holding a copy of the list. The
    // result has class genus because spawnInstance refuses anything else.
    auto signature = [this](const std::vector<WbemPropertyDef>& params) -> std::shared_ptr<WbemClassObject> {
        if (params.empty())
            return nullptr;
        auto def = std::make_shared<WbemClassDef>();
        def->name = L"__PARAMETERS";
        def->properties = params;
        return std::make_shared<WbemClassObject>(def, Genus::Class, server_, nameSpace_);
    };
    if (in)
        *in = signature(m->in);
    if (out)
        *out = signature(m->out);
    return WBEM_S_NO_ERROR;
}

// The new instance shares the definition but starts with every property null; values set on the
// class object are not carried over.
HRESULT WbemClassObject::spawnInstance(std::shared_ptr<WbemClassObject>* instance) const
{
    if (!instance)
        return WBEM_E_INVALID_PARAMETER;
    if (auto code = injectedFault("SpawnInstance"))
        return static_cast<HRESULT>(*code);
    if (genus_ != Genus::Class)
        return WBEM_E_INVALID_OPERATION;
    *instance = std::make_shared<WbemClassObject>(def_, Genus::Instance, server_, nameSpace_);
    return WBEM_S_NO_ERROR;
}

// The values are copied, while the constant definition stays shared between both objects.
HRESULT WbemClassObject::clone(std::shared_ptr<WbemClassObject>* copy) const
{
    if (!copy)
        return WBEM_E_INVALID_PARAMETER;
    if (auto code = injectedFault("Clone"))
        return static_cast<HRESULT>(*code);
    *copy = std::make_shared<WbemClassObject>(*this);
    return WBEM_S_NO_ERROR;
}

} // namespace platform

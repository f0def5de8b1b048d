#pragma once
// One WMI object (IWbemClassObject): a class definition, an instance, a method's parameters or an embedded object.
// Values are kept and handed out as WMI delivers them in a VARIANT: 8-bit unsigned as VT_UI1, other integers up to
// 32 bits (and char16) as VT_I2/VT_I4, 64-bit integers, dates and references as decimal or path text (VT_BSTR),
// booleans as VT_BOOL, reals as VT_R4/VT_R8, objects as VT_UNKNOWN; arrays as VT_ARRAY of those.
#include "hostagents/platform/com_values.h"
#include "hostagents/platform/wmi_types.h"

#include <memory>
#include <string>
#include <vector>

namespace platform {

struct WbemPropertyDef {
    std::wstring name;
    CIMTYPE type = CIM_STRING; // with CIM_FLAG_ARRAY for arrays
    std::wstring refClass;     // the class of a reference or an embedded object, when the definition names one
    bool key = false;
};

struct WbemMethodDef {
    std::wstring name;
    std::vector<WbemPropertyDef> in;
    std::vector<WbemPropertyDef> out;
    // The fixture's answer (output parameter values) when no handler is registered; empty when it has none.
    std::vector<std::pair<std::wstring, Variant>> answer;
    HRESULT answerFailure = 0; // ExecMethod fails with this when not 0
};

struct WbemClassDef {
    std::wstring name;
    std::wstring superclass;
    std::vector<std::wstring> derivation;    // superclass, its superclass ... (the "__DERIVATION" order)
    std::vector<WbemPropertyDef> properties; // inherited ones first
    std::vector<WbemMethodDef> methods;
    std::vector<std::wstring> qualifiers; // names only (for example "Association", "Dynamic")
    bool association = false;

    int propertyIndex(const std::wstring& name) const;
    const WbemMethodDef* method(const std::wstring& name) const;
    bool hasQualifier(const std::wstring& name) const;
    bool isA(const std::wstring& className) const;
};

// The VARIANT type in which WMI delivers a CIM type.
VARTYPE deliveredVarType(CIMTYPE type);
// "string", "uint32" ... ("object" for embedded objects, "reference" for references).
const char* cimTypeName(CIMTYPE type);

class WbemClassObject : public ComUnknown {
public:
    enum class Genus { Class = 1, Instance = 2 };

    // An object of the class with every property null.
    WbemClassObject(std::shared_ptr<const WbemClassDef> def, Genus genus, std::wstring server, std::wstring nameSpace);

    // IWbemClassObject::Get: the value as delivered (a copy) and its CIM type; WBEM_E_NOT_FOUND for a name the
    // object does not have. System properties: __CLASS, __SUPERCLASS, __DERIVATION, __RELPATH, __PATH,
    // __NAMESPACE, __SERVER, __GENUS. Fault point "Get".
    HRESULT get(const wchar_t* name, VARIANT* value, CIMTYPE* type) const;
    // IWbemClassObject::Put: converts the value to the property's declared type (WBEM_E_TYPE_MISMATCH when it
    // cannot, or when `type` is not 0 and not the declared type); a null or empty value makes the property null.
    // WBEM_E_NOT_FOUND for a name the class does not define; system properties are read-only. Fault point "Put".
    HRESULT put(const wchar_t* name, const VARIANT* value, CIMTYPE type);
    // The input and output parameter objects of a method of this class (nullptr for a side the method lacks).
    HRESULT getMethod(const wchar_t* name, std::shared_ptr<WbemClassObject>* in,
                      std::shared_ptr<WbemClassObject>* out) const;
    // A new instance of this class object (WBEM_E_INVALID_OPERATION on an instance). Fault point "SpawnInstance".
    HRESULT spawnInstance(std::shared_ptr<WbemClassObject>* instance) const;
    // A deep copy. Fault point "Clone".
    HRESULT clone(std::shared_ptr<WbemClassObject>* copy) const;

    const WbemClassDef& classDef() const { return *def_; }
    std::shared_ptr<const WbemClassDef> classDefPtr() const { return def_; }
    Genus genus() const { return genus_; }
    const std::wstring& nameSpace() const { return nameSpace_; }
    // The value slot of a defined property (no conversion), nullptr for another name.
    const Variant* value(const std::wstring& name) const;
    Variant* mutableValue(const std::wstring& name);
    // The relative path: the class name for a class, Class.Key=... for an instance.
    std::wstring relPath() const;
    std::wstring fullPath() const;

private:
    std::shared_ptr<const WbemClassDef> def_;
    Genus genus_;
    std::wstring server_;
    std::wstring nameSpace_;
    std::vector<Variant> values_;
};

using WbemObjectPtr = std::shared_ptr<WbemClassObject>;

// Converts a value to what a property of the CIM type holds (as delivered); WBEM_E_TYPE_MISMATCH when it cannot.
HRESULT toPropertyValue(const VARIANT& value, CIMTYPE type, Variant& stored);

// The value as text for comparisons and object paths: numbers in decimal, booleans TRUE/FALSE; false for null,
// arrays and objects.
bool valueText(const VARIANT& value, std::wstring& text);

} // namespace platform

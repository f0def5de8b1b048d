#include "hostagents/platform/wmi_object_text.h"

#include "hostagents/platform/wmi_object_path.h"

namespace platform {

std::wstring escapeXml(const std::wstring& text)
{
    std::wstring out;
    for (wchar_t c : text) {
        switch (c) {
        case L'&': out += L"&amp;"; break;
        case L'<': out += L"&lt;"; break;
        case L'>': out += L"&gt;"; break;
        case L'"': out += L"&quot;"; break;
        case L'\'': out += L"&apos;"; break;
        default:
            // XML 1.0 has no form for other control characters.
            out += (c < 0x20 && c != L'\t' && c != L'\n' && c != L'\r') ? wchar_t(0xFFFD) : c;
        }
    }
    return out;
}

namespace {

std::wstring objectAttribute(const wchar_t* name, const std::wstring& value)
{
    return std::wstring(L" ") + name + L"=\"" + escapeXml(value) + L"\"";
}

std::wstring typeName(CIMTYPE type)
{
    const char* n = cimTypeName(type);
    return std::wstring(n, n + std::char_traits<char>::length(n));
}

std::wstring scalarText(const VARIANT& v, CIMTYPE type)
{
    if (type == CIM_CHAR16 && v.vt == VT_I2)
        return std::wstring(1, wchar_t(uint16_t(v.iVal)));
    if (type == CIM_UINT32 && v.vt == VT_I4)
        return std::to_wstring(uint32_t(v.lVal));
    if (type == CIM_BOOLEAN && v.vt == VT_BOOL)
        return v.boolVal ? L"TRUE" : L"FALSE";
    std::wstring text;
    valueText(v, text);
    return text;
}

std::wstring referenceXml(const std::wstring& pathText)
{
    WbemObjectPath path;
    if (!parseObjectPath(pathText, path))
        return L"<VALUE.REFERENCE><INSTANCENAME" + objectAttribute(L"CLASSNAME", pathText) + L"/></VALUE.REFERENCE>";
    std::wstring out = L"<VALUE.REFERENCE><INSTANCENAME" + objectAttribute(L"CLASSNAME", path.className) + L">";
    for (const auto& key : path.keys)
        out += L"<KEYBINDING" + objectAttribute(L"NAME", key.name) + L"><KEYVALUE" +
               objectAttribute(L"VALUETYPE", key.quoted ? L"string" : L"numeric") + L">" + escapeXml(key.value) +
               L"</KEYVALUE></KEYBINDING>";
    return out + L"</INSTANCENAME></VALUE.REFERENCE>";
}

std::wstring propertyXml(const WbemPropertyDef& p, const VARIANT* value, bool withQualifiers, uint32_t format)
{
    CIMTYPE base = p.type & ~CIM_FLAG_ARRAY;
    std::wstring qualifiers;
    if (withQualifiers && p.key)
        qualifiers = L"<QUALIFIER NAME=\"key\" TYPE=\"boolean\"><VALUE>TRUE</VALUE></QUALIFIER>";
    bool hasValue = value && value->vt != VT_NULL && value->vt != VT_EMPTY;
    if (base == CIM_REFERENCE && !(p.type & CIM_FLAG_ARRAY)) {
        std::wstring out = L"<PROPERTY.REFERENCE" + objectAttribute(L"NAME", p.name);
        if (!p.refClass.empty())
            out += objectAttribute(L"REFERENCECLASS", p.refClass);
        out += L">" + qualifiers;
        if (hasValue && value->vt == VT_BSTR)
            out += referenceXml(scalarText(*value, base));
        return out + L"</PROPERTY.REFERENCE>";
    }
    if (p.type & CIM_FLAG_ARRAY) {
        std::wstring out = L"<PROPERTY.ARRAY" + objectAttribute(L"NAME", p.name) +
                           objectAttribute(L"TYPE", typeName(base)) + L">" + qualifiers;
        if (hasValue && (value->vt & VT_ARRAY) && value->parray) {
            out += L"<VALUE.ARRAY>";
            const SAFEARRAY* a = value->parray;
            for (uint32_t i = 0; i < a->count; ++i) {
                Variant element;
                element.vt = a->vt;
                safeArrayGetElement(a, a->lowerBound + int32_t(i),
                                    a->vt == VT_BSTR ? static_cast<void*>(&element.bstrVal)
                                                     : static_cast<void*>(&element.ullVal));
                out += L"<VALUE>" + escapeXml(scalarText(element, base)) + L"</VALUE>";
            }
            out += L"</VALUE.ARRAY>";
        }
        return out + L"</PROPERTY.ARRAY>";
    }
    if (base == CIM_OBJECT) {
        std::wstring out = L"<PROPERTY" + objectAttribute(L"NAME", p.name) +
                           L" TYPE=\"string\" EmbeddedObject=\"object\">" + qualifiers;
        auto inner =
            hasValue && value->vt == VT_UNKNOWN ? std::dynamic_pointer_cast<WbemClassObject>(value->punkVal) : nullptr;
        if (inner)
            out += L"<VALUE>" + escapeXml(wmiObjectXml(*inner, format)) + L"</VALUE>";
        return out + L"</PROPERTY>";
    }
    std::wstring out =
        L"<PROPERTY" + objectAttribute(L"NAME", p.name) + objectAttribute(L"TYPE", typeName(base)) + L">" + qualifiers;
    if (hasValue)
        out += L"<VALUE>" + escapeXml(scalarText(*value, base)) + L"</VALUE>";
    return out + L"</PROPERTY>";
}

std::wstring systemProperties(const WbemClassObject& object)
{
    static const wchar_t* const names[] = {L"__CLASS",  L"__SUPERCLASS", L"__RELPATH", L"__NAMESPACE",
                                           L"__SERVER", L"__PATH",       L"__GENUS"};
    std::wstring out;
    for (const wchar_t* name : names) {
        Variant v;
        CIMTYPE type = CIM_STRING;
        if (!succeeded(object.get(name, &v, &type)))
            continue;
        out += L"<PROPERTY" + objectAttribute(L"NAME", name) + L" CLASSORIGIN=\"___SYSTEM\"" +
               objectAttribute(L"TYPE", typeName(type)) + L">";
        if (v.vt != VT_NULL && v.vt != VT_EMPTY)
            out += L"<VALUE>" + escapeXml(scalarText(v, type)) + L"</VALUE>";
        out += L"</PROPERTY>";
    }
    return out;
}

} // namespace

std::wstring wmiObjectXml(const WbemClassObject& object, uint32_t format)
{
    if (format != WMI_OBJ_TEXT_CIM_DTD_2_0 && format != WMI_OBJ_TEXT_WMI_DTD_2_0)
        return {};
    const WbemClassDef& def = object.classDef();
    bool isClass = object.genus() == WbemClassObject::Genus::Class;
    std::wstring out;
    if (isClass) {
        out = L"<CLASS" + objectAttribute(L"NAME", def.name);
        if (!def.superclass.empty())
            out += objectAttribute(L"SUPERCLASS", def.superclass);
        out += L">";
        for (const auto& q : def.qualifiers)
            out += L"<QUALIFIER" + objectAttribute(L"NAME", q) + L" TYPE=\"boolean\"><VALUE>TRUE</VALUE></QUALIFIER>";
    } else {
        out = L"<INSTANCE" + objectAttribute(L"CLASSNAME", def.name) + L">";
    }
    if (format == WMI_OBJ_TEXT_WMI_DTD_2_0)
        out += systemProperties(object);
    for (const auto& p : def.properties)
        out += propertyXml(p, object.value(p.name), isClass, format);
    if (isClass) {
        for (const auto& m : def.methods) {
            out += L"<METHOD" + objectAttribute(L"NAME", m.name) + L">";
            auto parameters = [&](const std::vector<WbemPropertyDef>& list, const wchar_t* direction) {
                for (const auto& p : list) {
                    out += L"<PARAMETER" + objectAttribute(L"NAME", p.name) +
                           objectAttribute(L"TYPE", typeName(p.type)) + L">";
                    out += L"<QUALIFIER" + objectAttribute(L"NAME", direction) +
                           L" TYPE=\"boolean\"><VALUE>TRUE</VALUE></QUALIFIER>";
                    out += L"</PARAMETER>";
                }
            };
            parameters(m.in, L"In");
            parameters(m.out, L"Out");
            out += L"</METHOD>";
        }
    }
    out += isClass ? L"</CLASS>" : L"</INSTANCE>";
    return out;
}

} // namespace platform

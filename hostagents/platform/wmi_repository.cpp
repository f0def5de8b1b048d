#include "hostagents/platform/wmi_repository.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/sim_store_wmi.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/wmi_object_path.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <set>
#include <sys/stat.h>

namespace platform {
namespace {

// A fixture larger than this is refused rather than read into memory.
constexpr off_t kMaxClassFileSize = 8 * 1024 * 1024;
// Embedded objects inside embedded objects, at most this deep.
constexpr int kMaxObjectDepth = 8;

struct ParseError {
    std::string text;
};

struct LiteralMember;

struct Literal {
    enum Kind { Null, Text, Integer, Real, Boolean, Array, Object } kind = Null;
    std::wstring text;                  // Text, the digits of Integer and Real, the class of Object
    bool flag = false;                  // Boolean
    std::vector<Literal> elements;      // Array
    std::vector<LiteralMember> members; // Object
};

struct LiteralMember {
    std::wstring name;
    Literal value;
};

struct RawProperty {
    WbemPropertyDef def;
    int line = 0;
};

struct RawAssignment {
    std::wstring name;
    Literal value;
    int line = 0;
};

struct RawMethod {
    std::wstring name;
    std::vector<WbemPropertyDef> in;
    std::vector<WbemPropertyDef> out;
    std::vector<RawAssignment> answer;
    HRESULT failure = 0;
    int line = 0;
};

struct RawInstance {
    std::vector<RawAssignment> values;
    std::vector<std::pair<bool, std::vector<RawAssignment>>> polls; // gone, values
    int line = 0;
};

struct RawClass {
    std::string file;
    int line = 0;
    std::wstring name;
    std::wstring superclass;
    std::vector<std::wstring> qualifiers;
    std::vector<RawProperty> properties;
    std::vector<RawMethod> methods;
    std::vector<RawInstance> instances;
};

[[noreturn]] void fail(const std::string& file, int line, const std::string& reason)
{
    throw ParseError{file + ":" + std::to_string(line) + ": " + reason};
}

bool isNameStart(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || c == L'_'; }

bool isRepositoryNameChar(wchar_t c) { return isNameStart(c) || (c >= L'0' && c <= L'9'); }

class LineReader {
public:
    LineReader(const std::wstring& text, const std::string& file, int line) : s_(text), file_(file), line_(line) {}

    void skipBlanks()
    {
        while (pos_ < s_.size() && (s_[pos_] == L' ' || s_[pos_] == L'\t'))
            ++pos_;
    }
    bool atEnd()
    {
        skipBlanks();
        return pos_ >= s_.size();
    }
    bool accept(wchar_t c)
    {
        skipBlanks();
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    void expect(wchar_t c, const char* what)
    {
        if (!accept(c))
            error(std::string("expected ") + what);
    }
    std::wstring name(const char* what)
    {
        skipBlanks();
        size_t start = pos_;
        if (pos_ < s_.size() && isNameStart(s_[pos_]))
            while (pos_ < s_.size() && isRepositoryNameChar(s_[pos_]))
                ++pos_;
        if (start == pos_)
            error(std::string("expected ") + what);
        return s_.substr(start, pos_ - start);
    }
    // What is left of the line, without surrounding blanks; the reader stays where it is.
    std::wstring rest()
    {
        skipBlanks();
        std::wstring r = s_.substr(pos_);
        while (!r.empty() && (r.back() == L' ' || r.back() == L'\t'))
            r.pop_back();
        return r;
    }
    // A word up to the next blank.
    std::wstring word()
    {
        skipBlanks();
        size_t start = pos_;
        while (pos_ < s_.size() && s_[pos_] != L' ' && s_[pos_] != L'\t')
            ++pos_;
        return s_.substr(start, pos_ - start);
    }
    Literal value(int depth = 0)
    {
        skipBlanks();
        if (pos_ >= s_.size())
            error("expected a value");
        wchar_t c = s_[pos_];
        Literal lit;
        if (c == L'"') {
            lit.kind = Literal::Text;
            ++pos_;
            for (;;) {
                if (pos_ >= s_.size())
                    error("text without its closing quote");
                wchar_t ch = s_[pos_++];
                if (ch == L'"')
                    break;
                if (ch == L'\\') {
                    if (pos_ >= s_.size())
                        error("text without its closing quote");
                    wchar_t e = s_[pos_++];
                    if (e == L'n')
                        ch = L'\n';
                    else if (e == L't')
                        ch = L'\t';
                    else if (e == L'\\' || e == L'"')
                        ch = e;
                    else
                        error("unknown escape in text (only \\\\ \\\" \\n \\t)");
                }
                lit.text += ch;
            }
            return lit;
        }
        if (c == L'[') {
            ++pos_;
            lit.kind = Literal::Array;
            if (accept(L']'))
                return lit;
            do {
                Literal element = value(depth);
                if (element.kind == Literal::Array || element.kind == Literal::Object || element.kind == Literal::Null)
                    error("array elements must be texts, numbers or booleans");
                lit.elements.push_back(element);
            } while (accept(L','));
            expect(L']', "',' or ']' in the array");
            return lit;
        }
        if (c == L'-' || (c >= L'0' && c <= L'9')) {
            size_t start = pos_;
            if (c == L'-')
                ++pos_;
            bool hex = s_.compare(pos_, 2, L"0x") == 0 || s_.compare(pos_, 2, L"0X") == 0;
            if (hex)
                pos_ += 2;
            bool real = false;
            size_t digits = pos_;
            while (pos_ < s_.size() &&
                   (iswxdigitAscii(s_[pos_], hex) || (!hex && s_[pos_] == L'.' && !real && (real = true))))
                ++pos_;
            if (pos_ == digits || (pos_ < s_.size() && isRepositoryNameChar(s_[pos_])))
                error("malformed number");
            lit.kind = real ? Literal::Real : Literal::Integer;
            lit.text = s_.substr(start, pos_ - start);
            return lit;
        }
        std::wstring w = name("a value");
        if (w == L"true" || w == L"false") {
            lit.kind = Literal::Boolean;
            lit.flag = w == L"true";
            return lit;
        }
        if (w == L"null")
            return lit;
        if (w == L"object") {
            if (depth >= kMaxObjectDepth)
                error("embedded objects nested too deep");
            lit.kind = Literal::Object;
            lit.text = name("the class of the embedded object");
            expect(L'{', "'{' after the class of the embedded object");
            if (accept(L'}'))
                return lit;
            do {
                std::wstring member = name("a property name");
                expect(L'=', "'=' after the property name");
                lit.members.push_back({member, value(depth + 1)});
            } while (accept(L';'));
            expect(L'}', "';' or '}' in the embedded object");
            return lit;
        }
        error("unknown value '" + toUtf8(w) + "' (texts are written in double quotes)");
    }
    // Name=value pairs to the end of the line.
    std::vector<RawAssignment> assignments()
    {
        std::vector<RawAssignment> out;
        while (!atEnd()) {
            RawAssignment a;
            a.line = line_;
            a.name = name("a property name");
            expect(L'=', "'=' after the property name");
            a.value = value();
            out.push_back(std::move(a));
        }
        return out;
    }
    [[noreturn]] void error(const std::string& reason) { fail(file_, line_, reason); }

private:
    static bool iswxdigitAscii(wchar_t c, bool hex)
    {
        if (c >= L'0' && c <= L'9')
            return true;
        return hex && ((c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F'));
    }

    const std::wstring& s_;
    const std::string& file_;
    int line_;
    size_t pos_ = 0;
};

const std::pair<const wchar_t*, CIMTYPE> kTypeNames[] = {
    {L"sint8", CIM_SINT8},       {L"uint8", CIM_UINT8},   {L"sint16", CIM_SINT16},   {L"uint16", CIM_UINT16},
    {L"sint32", CIM_SINT32},     {L"uint32", CIM_UINT32}, {L"sint64", CIM_SINT64},   {L"uint64", CIM_UINT64},
    {L"real32", CIM_REAL32},     {L"real64", CIM_REAL64}, {L"boolean", CIM_BOOLEAN}, {L"string", CIM_STRING},
    {L"datetime", CIM_DATETIME}, {L"char16", CIM_CHAR16}, {L"ref", CIM_REFERENCE},   {L"object", CIM_OBJECT},
};

WbemPropertyDef parseProperty(LineReader& in)
{
    WbemPropertyDef def;
    def.name = in.name("a property name");
    std::wstring type = in.word();
    bool array = type.size() > 2 && type.compare(type.size() - 2, 2, L"[]") == 0;
    if (array)
        type.resize(type.size() - 2);
    size_t colon = type.find(L':');
    std::wstring base = type.substr(0, colon);
    def.type = CIM_ILLEGAL;
    for (const auto& [n, t] : kTypeNames)
        if (base == n)
            def.type = t;
    if (def.type == CIM_ILLEGAL)
        in.error("unknown type '" + toUtf8(type) + "'");
    if (colon != std::wstring::npos) {
        if (def.type != CIM_REFERENCE && def.type != CIM_OBJECT)
            in.error("only ref and object types name a class");
        def.refClass = type.substr(colon + 1);
        if (def.refClass.empty() || !std::all_of(def.refClass.begin(), def.refClass.end(), isRepositoryNameChar))
            in.error("malformed class name in type '" + toUtf8(type) + "'");
    }
    if (array && def.type == CIM_OBJECT)
        in.error("arrays of embedded objects are not supported");
    if (array)
        def.type |= CIM_FLAG_ARRAY;
    return def;
}

RawClass parseClassFile(const std::string& file, const std::wstring& text)
{
    RawClass raw;
    raw.file = file;
    enum Section { Header, InMethod, InInstance } section = Header;
    size_t start = 0;
    int lineNumber = 0;
    while (start <= text.size()) {
        size_t end = text.find(L'\n', start);
        if (end == std::wstring::npos)
            end = text.size();
        std::wstring line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        if (!line.empty() && line.back() == L'\r')
            line.pop_back();
        LineReader in(line, file, lineNumber);
        if (in.atEnd())
            continue;
        size_t first = line.find_first_not_of(L" \t");
        if (line[first] == L'#')
            continue;
        for (wchar_t c : line)
            if (c < 0x20 && c != L'\t')
                in.error("control character in the line");
        std::wstring keyword = in.name("a statement");
        if (raw.name.empty() && keyword != L"class")
            in.error("the file must start with 'class <Name>'");
        if (keyword == L"class") {
            if (!raw.name.empty())
                in.error("one class per file");
            raw.line = lineNumber;
            raw.name = in.name("the class name");
            if (in.accept(L':'))
                raw.superclass = in.name("the superclass name");
        } else if (keyword == L"qualifier" && section == Header) {
            raw.qualifiers.push_back(in.name("a qualifier name"));
        } else if (keyword == L"property" && section == Header) {
            RawProperty p;
            p.line = lineNumber;
            p.def = parseProperty(in);
            if (!in.atEnd()) {
                if (in.name("'key'") != L"key")
                    in.error("expected 'key' or the end of the line");
                p.def.key = true;
            }
            raw.properties.push_back(p);
        } else if (keyword == L"method" && section != InInstance) {
            RawMethod m;
            m.line = lineNumber;
            m.name = in.name("the method name");
            raw.methods.push_back(m);
            section = InMethod;
        } else if ((keyword == L"in" || keyword == L"out") && section == InMethod) {
            WbemPropertyDef p = parseProperty(in);
            (keyword == L"in" ? raw.methods.back().in : raw.methods.back().out).push_back(p);
        } else if (keyword == L"answer" && section == InMethod) {
            raw.methods.back().answer = in.assignments();
        } else if (keyword == L"fail" && section == InMethod) {
            std::wstring code = in.word();
            wchar_t* endPtr = nullptr;
            unsigned long long value = std::wcstoull(code.c_str(), &endPtr, 16);
            if (code.rfind(L"0x", 0) != 0 || *endPtr != L'\0' || value < 0x80000000ull || value > 0xFFFFFFFFull)
                in.error("fail takes a failure result in hexadecimal (0x80041003)");
            raw.methods.back().failure = static_cast<HRESULT>(uint32_t(value));
        } else if (keyword == L"instance") {
            RawInstance inst;
            inst.line = lineNumber;
            raw.instances.push_back(inst);
            section = InInstance;
        } else if (keyword == L"poll" && section == InInstance) {
            bool gone = in.rest() == L"gone";
            std::vector<RawAssignment> values;
            if (!gone) {
                values = in.assignments();
                if (values.empty())
                    in.error("a poll line needs Name=value pairs or 'gone'");
            }
            raw.instances.back().polls.emplace_back(gone, std::move(values));
            continue;
        } else if (section == InInstance) {
            RawAssignment a;
            a.line = lineNumber;
            a.name = keyword;
            in.expect(L'=', "'=' after the property name");
            a.value = in.value();
            raw.instances.back().values.push_back(std::move(a));
        } else {
            in.error("unexpected '" + toUtf8(keyword) + "' here");
        }
        if (!in.atEnd())
            in.error("unexpected text at the end of the line");
    }
    if (raw.name.empty())
        fail(file, lineNumber, "the file defines no class");
    return raw;
}

struct Builder {
    std::string folder;
    std::wstring server;
    std::wstring nameSpace;
    std::map<std::wstring, RawClass> raw; // by lower-case name
    WbemNamespaceContents& contents;
    std::set<std::wstring> resolving;

    std::shared_ptr<WbemClassDef> resolve(const std::wstring& name, const std::string& file, int line)
    {
        std::wstring key = lowerAscii(name);
        auto done = contents.classes.find(key);
        if (done != contents.classes.end())
            return done->second;
        auto it = raw.find(key);
        if (it == raw.end())
            fail(file, line, "class " + toUtf8(name) + " is not defined in this namespace");
        if (!resolving.insert(key).second)
            fail(file, line, "class " + toUtf8(name) + " derives from itself");
        const RawClass& r = it->second;
        auto def = std::make_shared<WbemClassDef>();
        def->name = r.name;
        def->superclass = r.superclass;
        if (!r.superclass.empty()) {
            auto super = resolve(r.superclass, r.file, r.line);
            def->derivation.push_back(super->name);
            def->derivation.insert(def->derivation.end(), super->derivation.begin(), super->derivation.end());
            def->properties = super->properties;
            def->methods = super->methods;
            def->qualifiers = super->qualifiers;
        }
        for (const auto& q : r.qualifiers)
            if (!def->hasQualifier(q))
                def->qualifiers.push_back(q);
        def->association = def->hasQualifier(L"Association");
        for (const auto& p : r.properties) {
            if (p.def.name.rfind(L"__", 0) == 0)
                fail(r.file, p.line, "property names starting with __ are WMI's own");
            if (def->propertyIndex(p.def.name) >= 0)
                fail(r.file, p.line, "property " + toUtf8(p.def.name) + " is defined twice");
            def->properties.push_back(p.def);
        }
        for (const auto& m : r.methods) {
            WbemMethodDef md;
            md.name = m.name;
            md.in = m.in;
            md.out = m.out;
            md.answerFailure = m.failure;
            auto existing = std::find_if(def->methods.begin(), def->methods.end(),
                                         [&](const WbemMethodDef& x) { return equalsNoCase(x.name, m.name); });
            if (existing != def->methods.end())
                def->methods.erase(existing); // a subclass overrides its superclass's method
            def->methods.push_back(md);
        }
        contents.classes[key] = def;
        resolving.erase(key);
        return def;
    }

    Variant scalar(const Literal& lit, const WbemPropertyDef& p, const std::string& file, int line)
    {
        CIMTYPE type = p.type & ~CIM_FLAG_ARRAY;
        Variant v;
        switch (lit.kind) {
        case Literal::Text:
            if (type != CIM_STRING && type != CIM_DATETIME && type != CIM_REFERENCE && type != CIM_CHAR16)
                fail(file, line, "a text given for " + toUtf8(p.name) + " of type " + cimTypeName(type));
            if (type == CIM_REFERENCE) {
                WbemObjectPath path;
                if (!parseObjectPath(lit.text, path))
                    fail(file, line, "malformed object path for " + toUtf8(p.name));
            }
            v.vt = VT_BSTR;
            v.bstrVal = sysAllocStringLen(lit.text.c_str(), uint32_t(lit.text.size()));
            if (type == CIM_CHAR16) {
                if (lit.text.size() != 1)
                    fail(file, line, "a char16 value is one character");
                Variant c;
                c.vt = VT_I2;
                c.iVal = int16_t(lit.text[0]);
                return c;
            }
            return v;
        case Literal::Integer:
        case Literal::Real: {
            bool numeric = type != CIM_STRING && type != CIM_DATETIME && type != CIM_REFERENCE && type != CIM_CHAR16 &&
                           type != CIM_BOOLEAN && type != CIM_OBJECT;
            if (!numeric || (lit.kind == Literal::Real && type != CIM_REAL32 && type != CIM_REAL64))
                fail(file, line, "a number given for " + toUtf8(p.name) + " of type " + cimTypeName(type));
            std::string digits = toUtf8(lit.text);
            errno = 0;
            char* end = nullptr;
            if (lit.kind == Literal::Real) {
                v.vt = VT_R8;
                v.dblVal = std::strtod(digits.c_str(), &end);
            } else if (digits[0] == '-') {
                v.vt = VT_I8;
                v.llVal = std::strtoll(digits.c_str(), &end, 0);
            } else {
                v.vt = VT_UI8;
                v.ullVal = std::strtoull(digits.c_str(), &end, 0);
            }
            if (errno == ERANGE)
                fail(file, line, "number out of range for " + toUtf8(p.name));
            return v;
        }
        case Literal::Boolean:
            if (type != CIM_BOOLEAN)
                fail(file, line, "a boolean given for " + toUtf8(p.name) + " of type " + cimTypeName(type));
            v.vt = VT_BOOL;
            v.boolVal = lit.flag ? VARIANT_TRUE : VARIANT_FALSE;
            return v;
        case Literal::Object: {
            if (type != CIM_OBJECT)
                fail(file, line, "an embedded object given for " + toUtf8(p.name) + " of type " + cimTypeName(type));
            auto def = resolve(lit.text, file, line);
            if (!p.refClass.empty() && !def->isA(p.refClass))
                fail(file, line,
                     "an object of class " + toUtf8(def->name) + " given for " + toUtf8(p.name) + ", which holds " +
                         toUtf8(p.refClass));
            auto object = std::make_shared<WbemClassObject>(def, WbemClassObject::Genus::Instance, server, nameSpace);
            for (const auto& [member, value] : lit.members)
                assign(*object, member, value, file, line);
            v.vt = VT_UNKNOWN;
            v.punkVal = object;
            return v;
        }
        default: fail(file, line, "unexpected value for " + toUtf8(p.name));
        }
    }

    Variant convert(const Literal& lit, const WbemPropertyDef& p, const std::string& file, int line)
    {
        Variant stored;
        if (lit.kind == Literal::Null) {
            stored.vt = VT_NULL;
            return stored;
        }
        Variant given;
        if (lit.kind == Literal::Array) {
            if (!(p.type & CIM_FLAG_ARRAY))
                fail(file, line, "an array given for " + toUtf8(p.name) + ", which is no array");
            std::vector<Variant> elements;
            for (const auto& e : lit.elements)
                elements.push_back(scalar(e, p, file, line));
            VARTYPE vt = elements.empty() ? VT_I4 : elements[0].vt;
            for (const auto& e : elements)
                if (e.vt != vt)
                    fail(file, line, "array elements of different kinds for " + toUtf8(p.name));
            given.vt = VT_ARRAY | vt;
            given.parray = safeArrayCreateVector(vt, 0, uint32_t(elements.size()));
            for (size_t i = 0; i < elements.size(); ++i)
                safeArrayPutElement(given.parray, int32_t(i),
                                    vt == VT_BSTR ? static_cast<const void*>(elements[i].bstrVal)
                                                  : static_cast<const void*>(&elements[i].ullVal));
        } else {
            if (p.type & CIM_FLAG_ARRAY)
                fail(file, line, toUtf8(p.name) + " is an array: write [value, ...]");
            given = scalar(lit, p, file, line);
            if (given.vt == VT_UNKNOWN || (p.type == CIM_CHAR16 && given.vt == VT_I2))
                return given;
        }
        if (!succeeded(toPropertyValue(given, p.type, stored)))
            fail(file, line, "value out of range for " + toUtf8(p.name) + " of type " + cimTypeName(p.type));
        return stored;
    }

    void assign(WbemClassObject& object, const std::wstring& name, const Literal& lit, const std::string& file,
                int line)
    {
        int i = object.classDef().propertyIndex(name);
        if (i < 0)
            fail(file, line, "class " + toUtf8(object.classDef().name) + " has no property " + toUtf8(name));
        *object.mutableValue(name) = convert(lit, object.classDef().properties[size_t(i)], file, line);
    }

    void build()
    {
        for (const auto& [key, r] : raw)
            resolve(r.name, r.file, r.line);
        std::set<std::wstring> paths;
        for (const auto& [key, r] : raw) {
            auto def = contents.classes[key];
            for (const auto& m : r.methods) {
                WbemMethodDef* md = nullptr;
                for (auto& x : def->methods)
                    if (equalsNoCase(x.name, m.name))
                        md = &x;
                for (const auto& a : m.answer) {
                    auto param = std::find_if(m.out.begin(), m.out.end(),
                                              [&](const WbemPropertyDef& p) { return equalsNoCase(p.name, a.name); });
                    if (param == m.out.end())
                        fail(r.file, a.line, "method " + toUtf8(m.name) + " has no output parameter " + toUtf8(a.name));
                    md->answer.emplace_back(param->name, convert(a.value, *param, r.file, a.line));
                }
            }
            for (const auto& inst : r.instances) {
                WbemRepositoryInstance entry;
                entry.object =
                    std::make_shared<WbemClassObject>(def, WbemClassObject::Genus::Instance, server, nameSpace);
                for (const auto& a : inst.values)
                    assign(*entry.object, a.name, a.value, r.file, a.line);
                for (const auto& p : def->properties)
                    if (p.key && entry.object->value(p.name)->vt == VT_NULL)
                        fail(r.file, inst.line, "the instance has no value for its key " + toUtf8(p.name));
                std::wstring path = lowerAscii(entry.object->relPath());
                if (!paths.insert(path).second)
                    fail(r.file, inst.line, "a second instance with the path " + toUtf8(entry.object->relPath()));
                for (const auto& [gone, values] : inst.polls) {
                    WbemPollStep step;
                    step.gone = gone;
                    for (const auto& a : values) {
                        int i = def->propertyIndex(a.name);
                        if (i < 0)
                            fail(r.file, a.line, "class " + toUtf8(def->name) + " has no property " + toUtf8(a.name));
                        if (def->properties[size_t(i)].key)
                            fail(r.file, a.line, "a poll line cannot change the key " + toUtf8(a.name));
                        step.values.emplace_back(def->properties[size_t(i)].name,
                                                 convert(a.value, def->properties[size_t(i)], r.file, a.line));
                    }
                    entry.polls.push_back(std::move(step));
                }
                contents.instances.push_back(std::move(entry));
            }
        }
    }
};

void addBuiltInClasses(std::map<std::wstring, RawClass>& raw)
{
    auto add = [&](const wchar_t* name, const wchar_t* super, std::vector<std::pair<const wchar_t*, CIMTYPE>> props) {
        RawClass c;
        c.file = "(built in)";
        c.name = name;
        c.superclass = super;
        for (const auto& [n, t] : props) {
            RawProperty p;
            p.def.name = n;
            p.def.type = t;
            c.properties.push_back(p);
        }
        raw[lowerAscii(name)] = c;
    };
    add(L"__Event", L"", {{L"TIME_CREATED", CIM_UINT64}});
    add(L"__ExtrinsicEvent", L"__Event", {});
    add(L"__InstanceOperationEvent", L"__Event", {{L"TargetInstance", CIM_OBJECT}});
    add(L"__InstanceCreationEvent", L"__InstanceOperationEvent", {});
    add(L"__InstanceDeletionEvent", L"__InstanceOperationEvent", {});
    add(L"__InstanceModificationEvent", L"__InstanceOperationEvent", {{L"PreviousInstance", CIM_OBJECT}});
}

// The classes computed from the host's disks (sim_store_wmi.h), parsed once for each answer they give; a class
// file of the same name in the namespace's folder stands instead.
void addComputedClasses(const std::shared_ptr<const ComputedWmiClasses>& texts, std::map<std::wstring, RawClass>& raw)
{
    static std::mutex mutex;
    static std::shared_ptr<const ComputedWmiClasses> lastTexts;
    static std::vector<RawClass> lastParsed;
    if (!texts || texts->empty())
        return;
    std::vector<RawClass> parsed;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (texts != lastTexts) {
            std::vector<RawClass> fresh;
            for (const auto& [origin, text] : *texts)
                fresh.push_back(parseClassFile(origin, text));
            lastParsed = std::move(fresh);
            lastTexts = texts;
        }
        parsed = lastParsed;
    }
    for (RawClass& c : parsed) {
        std::wstring key = lowerAscii(c.name);
        if (!raw.count(key))
            raw[key] = std::move(c);
    }
}

// The class files of a namespace with their bytes, in name order, up to the first that cannot be read (its reason
// in `unreadable`, for the error of the namespace).
std::vector<std::pair<std::string, std::string>> readClassFiles(const std::vector<std::string>& files,
                                                                std::string& unreadable)
{
    std::vector<std::pair<std::string, std::string>> texts;
    try {
        for (const auto& file : files) {
            struct stat st {};
            if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                fail(file, 0, "not a readable file");
            if (st.st_size > kMaxClassFileSize)
                fail(file, 0, "larger than " + std::to_string(kMaxClassFileSize) + " bytes");
            std::string bytes;
            if (!readWholeFile(file, bytes))
                fail(file, 0, std::string("cannot be read: ") + std::strerror(errno));
            if (bytes.find('\0') != std::string::npos)
                fail(file, 0, "holds a NUL byte");
            texts.emplace_back(file, std::move(bytes));
        }
    } catch (const ParseError& e) {
        unreadable = e.text;
    }
    return texts;
}

// What a namespace is built from: its class files' bytes and the computed classes.
struct NamespaceSource {
    std::vector<std::pair<std::string, std::string>> files;
    std::string unreadable;
    std::shared_ptr<const ComputedWmiClasses> computed;

    bool operator==(const NamespaceSource& other) const
    {
        return files == other.files && unreadable == other.unreadable && computed == other.computed;
    }
};

// The namespaces as last built. Every call still reads the class files, so a fixture changed between calls is
// seen; only parsing and building again is spared while the bytes and the computed classes are the same. Callers
// get the contents read-only and hand out copies of its objects.
class BuiltNamespaces {
public:
    std::shared_ptr<const WbemNamespaceContents> find(const std::string& key, const NamespaceSource& source)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = built_.find(key);
        return it != built_.end() && it->second.source == source ? it->second.contents : nullptr;
    }

    void keep(const std::string& key, NamespaceSource source, std::shared_ptr<const WbemNamespaceContents> contents)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Each test has a root of its own: namespaces of roots gone by are let go.
        if (built_.size() >= kMaxBuiltNamespaces && !built_.count(key))
            built_.clear();
        built_[key] = Built{std::move(source), std::move(contents)};
    }

private:
    static constexpr size_t kMaxBuiltNamespaces = 16;
    struct Built {
        NamespaceSource source;
        std::shared_ptr<const WbemNamespaceContents> contents;
    };
    std::mutex mutex_;
    std::map<std::string, Built> built_;
};

BuiltNamespaces& builtNamespaces()
{
    static BuiltNamespaces* namespaces = new BuiltNamespaces;
    return *namespaces;
}

} // namespace

std::shared_ptr<const WbemClassDef> WbemNamespaceContents::findClass(const std::wstring& name) const
{
    auto it = classes.find(lowerAscii(name));
    return it == classes.end() ? nullptr : it->second;
}

std::string wmiNamespaceFolder(const std::wstring& nameSpace)
{
    std::string folder = "wmi";
    size_t start = 0;
    for (;;) {
        size_t end = nameSpace.find(L'\\', start);
        std::wstring part = nameSpace.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
        if (part.empty() || !std::all_of(part.begin(), part.end(), isRepositoryNameChar))
            return {};
        folder += "/" + toUtf8(lowerAscii(part));
        if (end == std::wstring::npos)
            break;
        start = end + 1;
    }
    return platformPath(folder);
}

std::shared_ptr<const WbemNamespaceContents> loadWmiNamespace(const std::string& folder, const std::wstring& server,
                                                              const std::wstring& nameSpace, std::string& error)
{
    std::vector<std::string> files;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name.size() > 6 && name.compare(name.size() - 6, 6, ".class") == 0)
                files.push_back(folder + "/" + name);
        }
        ::closedir(dir);
    } else if (!hasSimStoreWmiClasses(nameSpace)) {
        error = folder + ": " + std::strerror(errno);
        return nullptr;
    }
    std::sort(files.begin(), files.end());
    NamespaceSource source;
    source.files = readClassFiles(files, source.unreadable);
    if (source.unreadable.empty())
        source.computed = simStoreWmiClasses(nameSpace);
    if (source.computed && source.computed->empty())
        source.computed = nullptr; // a namespace without computed classes gets a fresh empty list each time
    const std::string key = folder + "\n" + toUtf8(server) + "\n" + toUtf8(nameSpace);
    if (source.unreadable.empty())
        if (auto built = builtNamespaces().find(key, source))
            return built;

    auto contents = std::make_shared<WbemNamespaceContents>();
    Builder builder{folder, server, nameSpace, {}, *contents, {}};
    try {
        addBuiltInClasses(builder.raw);
        for (const auto& [file, bytes] : source.files) {
            RawClass raw = parseClassFile(file, fromUtf8(bytes));
            if (raw.name.rfind(L"__", 0) == 0)
                fail(file, raw.line, "class names starting with __ are WMI's own");
            std::string stem = file.substr(folder.size() + 1, file.size() - folder.size() - 7);
            if (stem != toUtf8(raw.name))
                fail(file, raw.line,
                     "the file of class " + toUtf8(raw.name) + " must be named " + toUtf8(raw.name) + ".class");
            std::wstring key = lowerAscii(raw.name);
            if (builder.raw.count(key))
                fail(file, raw.line, "class " + toUtf8(raw.name) + " is defined twice");
            builder.raw[key] = std::move(raw);
        }
        // The files after one that cannot be read were not read: its reason is the namespace's error.
        if (!source.unreadable.empty())
            throw ParseError{source.unreadable};
        addComputedClasses(source.computed, builder.raw);
        builder.build();
    } catch (const ParseError& e) {
        error = e.text;
        return nullptr;
    }
    builtNamespaces().keep(key, std::move(source), contents);
    return contents;
}

} // namespace platform

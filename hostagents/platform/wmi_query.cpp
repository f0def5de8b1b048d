#include "hostagents/platform/wmi_query.h"

#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/wmi_object_path.h"

#include <cerrno>
#include <cstdlib>

namespace platform {

struct WqlExpression {
    enum class Op { And, Or, Not, Compare, IsNull, IsNotNull, Isa, Like } op = Op::Compare;
    std::shared_ptr<const WqlExpression> left;
    std::shared_ptr<const WqlExpression> right;
    std::wstring property;   // Compare (the property side), IsNull, IsNotNull, Isa, Like
    std::wstring comparison; // "=", "<>", "<", ">", "<=", ">="
    bool literalIsNumber = false;
    bool literalIsBool = false;
    bool literalIsNull = false;
    std::wstring literal; // text, digits, or TRUE/FALSE
};

namespace {

struct SyntaxError {
    std::string text;
};

struct Token {
    enum Kind { End, Word, Text, Number, Symbol } kind = End;
    std::wstring text;
};

bool isWordChar(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'_' || c == L'.';
}

class Parser {
public:
    explicit Parser(const std::wstring& text) : s_(text) {}

    [[noreturn]] void error(const std::string& what) { throw SyntaxError{what + " at offset " + std::to_string(pos_)}; }

    void skipBlanks()
    {
        while (pos_ < s_.size() && (s_[pos_] == L' ' || s_[pos_] == L'\t' || s_[pos_] == L'\r' || s_[pos_] == L'\n'))
            ++pos_;
    }

    Token peek()
    {
        size_t save = pos_;
        Token t = next();
        pos_ = save;
        return t;
    }

    Token next()
    {
        skipBlanks();
        Token t;
        if (pos_ >= s_.size())
            return t;
        wchar_t c = s_[pos_];
        if (c == L'\'' || c == L'"') {
            t.kind = Token::Text;
            ++pos_;
            for (;;) {
                if (pos_ >= s_.size())
                    error("text without its closing quote");
                wchar_t ch = s_[pos_++];
                if (ch == c)
                    break;
                if (ch == L'\\') {
                    if (pos_ >= s_.size())
                        error("text without its closing quote");
                    ch = s_[pos_++];
                }
                t.text += ch;
            }
            return t;
        }
        if ((c >= L'0' && c <= L'9') ||
            (c == L'-' && pos_ + 1 < s_.size() && s_[pos_ + 1] >= L'0' && s_[pos_ + 1] <= L'9')) {
            t.kind = Token::Number;
            size_t start = pos_++;
            while (pos_ < s_.size() && ((s_[pos_] >= L'0' && s_[pos_] <= L'9') || s_[pos_] == L'.'))
                ++pos_;
            t.text = s_.substr(start, pos_ - start);
            if (pos_ < s_.size() && isWordChar(s_[pos_]))
                error("malformed number");
            return t;
        }
        if (isWordChar(c)) {
            t.kind = Token::Word;
            size_t start = pos_;
            while (pos_ < s_.size() && isWordChar(s_[pos_]))
                ++pos_;
            t.text = s_.substr(start, pos_ - start);
            return t;
        }
        t.kind = Token::Symbol;
        static const wchar_t* const twoChar[] = {L"<>", L"!=", L"<=", L">="};
        for (const wchar_t* sym : twoChar)
            if (s_.compare(pos_, 2, sym) == 0) {
                t.text = sym;
                pos_ += 2;
                return t;
            }
        if (std::wstring(L"=<>(),*{}").find(c) == std::wstring::npos)
            error("unexpected character");
        t.text = std::wstring(1, c);
        ++pos_;
        return t;
    }

    bool acceptWord(const wchar_t* keyword)
    {
        Token t = peek();
        if (t.kind == Token::Word && equalsNoCase(t.text, keyword)) {
            next();
            return true;
        }
        return false;
    }
    void expectWord(const wchar_t* keyword)
    {
        if (!acceptWord(keyword))
            error("expected " + toUtf8(keyword));
    }
    bool acceptSymbol(const wchar_t* symbol)
    {
        Token t = peek();
        if (t.kind == Token::Symbol && t.text == symbol) {
            next();
            return true;
        }
        return false;
    }
    std::wstring name(const char* what)
    {
        Token t = next();
        if (t.kind != Token::Word || t.text.find(L'.') != std::wstring::npos)
            error(std::string("expected ") + what);
        return t.text;
    }
    std::wstring propertyName()
    {
        Token t = next();
        if (t.kind != Token::Word || t.text.front() == L'.' || t.text.back() == L'.' ||
            t.text.find(L"..") != std::wstring::npos)
            error("expected a property name");
        return t.text;
    }
    bool atEnd() { return peek().kind == Token::End; }

    // The object path of ASSOCIATORS OF / REFERENCES OF: the text between the braces, where a "}" inside a
    // quoted key value belongs to the path.
    std::wstring bracedPath()
    {
        if (!acceptSymbol(L"{"))
            error("expected '{'");
        size_t start = pos_;
        wchar_t quote = 0;
        while (pos_ < s_.size()) {
            wchar_t c = s_[pos_];
            if (quote) {
                if (c == L'\\')
                    ++pos_;
                else if (c == quote)
                    quote = 0;
            } else if (c == L'"' || c == L'\'') {
                quote = c;
            } else if (c == L'}') {
                std::wstring path = s_.substr(start, pos_ - start);
                ++pos_;
                return path;
            } else if (c == L'{') {
                break;
            }
            ++pos_;
        }
        error("object path without its closing '}'");
    }

    std::shared_ptr<const WqlExpression> expression()
    {
        auto left = term();
        while (acceptWord(L"OR")) {
            auto e = std::make_shared<WqlExpression>();
            e->op = WqlExpression::Op::Or;
            e->left = left;
            e->right = term();
            left = e;
        }
        return left;
    }

private:
    std::shared_ptr<const WqlExpression> term()
    {
        auto left = factor();
        while (acceptWord(L"AND")) {
            auto e = std::make_shared<WqlExpression>();
            e->op = WqlExpression::Op::And;
            e->left = left;
            e->right = factor();
            left = e;
        }
        return left;
    }

    std::shared_ptr<const WqlExpression> factor()
    {
        if (acceptWord(L"NOT")) {
            auto e = std::make_shared<WqlExpression>();
            e->op = WqlExpression::Op::Not;
            e->left = factor();
            return e;
        }
        if (acceptSymbol(L"(")) {
            auto inner = expression();
            if (!acceptSymbol(L")"))
                error("expected ')'");
            return inner;
        }
        auto e = std::make_shared<WqlExpression>();
        e->property = propertyName();
        if (acceptWord(L"IS")) {
            e->op = acceptWord(L"NOT") ? WqlExpression::Op::IsNotNull : WqlExpression::Op::IsNull;
            expectWord(L"NULL");
            return e;
        }
        bool isa = acceptWord(L"ISA");
        if (isa || acceptWord(L"LIKE")) {
            e->op = isa ? WqlExpression::Op::Isa : WqlExpression::Op::Like;
            Token t = next();
            if (t.kind != Token::Text)
                error("expected a quoted text");
            e->literal = t.text;
            return e;
        }
        Token op = next();
        static const wchar_t* const ops[] = {L"=", L"<>", L"!=", L"<", L">", L"<=", L">="};
        bool known = false;
        for (const wchar_t* o : ops)
            known = known || (op.kind == Token::Symbol && op.text == o);
        if (!known)
            error("expected a comparison");
        e->comparison = op.text == L"!=" ? L"<>" : op.text;
        Token value = next();
        if (value.kind == Token::Text) {
            e->literal = value.text;
        } else if (value.kind == Token::Number) {
            e->literal = value.text;
            e->literalIsNumber = true;
        } else if (value.kind == Token::Word &&
                   (equalsNoCase(value.text, L"TRUE") || equalsNoCase(value.text, L"FALSE"))) {
            e->literal = lowerAscii(value.text);
            e->literalIsBool = true;
        } else if (value.kind == Token::Word && equalsNoCase(value.text, L"NULL")) {
            e->literalIsNull = true;
        } else {
            error("expected a literal");
        }
        return e;
    }

    const std::wstring& s_;
    size_t pos_ = 0;
};

bool likeMatch(const std::wstring& text, size_t t, const std::wstring& pattern, size_t p)
{
    while (p < pattern.size()) {
        wchar_t c = pattern[p];
        if (c == L'%') {
            for (size_t k = t; k <= text.size(); ++k)
                if (likeMatch(text, k, pattern, p + 1))
                    return true;
            return false;
        }
        if (t >= text.size())
            return false;
        if (c != L'_' && lowerAscii(std::wstring(1, c)) != lowerAscii(std::wstring(1, text[t])))
            return false;
        ++p;
        ++t;
    }
    return t == text.size();
}

// The value of a property, following "Name.Member" through embedded objects; false when it cannot be read.
bool readProperty(const WbemClassObject& object, const std::wstring& dotted, Variant& value)
{
    size_t dot = dotted.find(L'.');
    std::wstring first = dotted.substr(0, dot);
    if (!succeeded(object.get(first.c_str(), &value, nullptr)))
        return false;
    if (dot == std::wstring::npos)
        return true;
    auto inner = value.vt == VT_UNKNOWN ? std::dynamic_pointer_cast<WbemClassObject>(value.punkVal) : nullptr;
    if (!inner)
        return false;
    Variant innerValue;
    if (!readProperty(*inner, dotted.substr(dot + 1), innerValue))
        return false;
    value = innerValue;
    return true;
}

int compareResult(int order, const std::wstring& op)
{
    if (op == L"=")
        return order == 0;
    if (op == L"<>")
        return order != 0;
    if (op == L"<")
        return order < 0;
    if (op == L">")
        return order > 0;
    if (op == L"<=")
        return order <= 0;
    return order >= 0;
}

bool evaluate(const WqlExpression& e, const WbemClassObject& object)
{
    using Op = WqlExpression::Op;
    switch (e.op) {
    case Op::And: return evaluate(*e.left, object) && evaluate(*e.right, object);
    case Op::Or: return evaluate(*e.left, object) || evaluate(*e.right, object);
    case Op::Not: return !evaluate(*e.left, object);
    default: break;
    }
    Variant value;
    bool readable = readProperty(object, e.property, value);
    bool isNull = !readable || value.vt == VT_NULL || value.vt == VT_EMPTY;
    if (e.op == Op::IsNull)
        return isNull;
    if (e.op == Op::IsNotNull)
        return !isNull;
    if (isNull || e.literalIsNull)
        return false;
    if (e.op == Op::Isa) {
        auto inner = value.vt == VT_UNKNOWN ? std::dynamic_pointer_cast<WbemClassObject>(value.punkVal) : nullptr;
        return inner && inner->classDef().isA(e.literal);
    }
    std::wstring text;
    if (!valueText(value, text))
        return false;
    if (e.op == Op::Like)
        return likeMatch(text, 0, e.literal, 0);
    if (e.literalIsBool) {
        if (value.vt != VT_BOOL)
            return false;
        int order = (value.boolVal != 0) == (e.literal == L"true") ? 0 : 1;
        return compareResult(order, e.comparison);
    }
    if (e.literalIsNumber) {
        errno = 0;
        wchar_t* end = nullptr;
        double left = std::wcstod(text.c_str(), &end);
        if (end == text.c_str() || *end != L'\0')
            return false;
        double right = std::wcstod(e.literal.c_str(), nullptr);
        return compareResult(left < right ? -1 : left > right ? 1 : 0, e.comparison);
    }
    std::wstring a = lowerAscii(text), b = lowerAscii(e.literal);
    return compareResult(a.compare(b), e.comparison);
}

void collectProperties(const WqlExpression* e, std::vector<std::wstring>& out)
{
    if (!e)
        return;
    if (e->op == WqlExpression::Op::And || e->op == WqlExpression::Op::Or || e->op == WqlExpression::Op::Not) {
        collectProperties(e->left.get(), out);
        collectProperties(e->right.get(), out);
        return;
    }
    out.push_back(e->property.substr(0, e->property.find(L'.')));
}

void parseAssociationClauses(Parser& p, WqlQuery& q)
{
    bool associators = q.kind == WqlQuery::Kind::Associators;
    while (!p.atEnd()) {
        std::wstring keyword = p.name("a clause");
        std::wstring* target = nullptr;
        if (equalsNoCase(keyword, L"ClassDefsOnly")) {
            q.classDefsOnly = true;
            continue;
        }
        if (associators && equalsNoCase(keyword, L"AssocClass"))
            target = &q.assocClass;
        else if (associators && equalsNoCase(keyword, L"RequiredAssocQualifier"))
            target = &q.requiredAssocQualifier;
        else if (equalsNoCase(keyword, L"RequiredQualifier"))
            target = &q.requiredQualifier;
        else if (equalsNoCase(keyword, L"ResultClass"))
            target = &q.resultClass;
        else if (associators && equalsNoCase(keyword, L"ResultRole"))
            target = &q.resultRole;
        else if (equalsNoCase(keyword, L"Role"))
            target = &q.role;
        else
            p.error("unknown clause " + toUtf8(keyword));
        if (!target->empty())
            p.error("clause " + toUtf8(keyword) + " given twice");
        if (!p.acceptSymbol(L"="))
            p.error("expected '=' after " + toUtf8(keyword));
        *target = p.name("a clause value");
    }
}

} // namespace

bool parseWql(const std::wstring& text, WqlQuery& query, std::string& error)
{
    query = WqlQuery();
    Parser p(text);
    try {
        if (p.acceptWord(L"SELECT")) {
            if (!p.acceptSymbol(L"*")) {
                do
                    query.properties.push_back(p.name("a property name"));
                while (p.acceptSymbol(L","));
            }
            p.expectWord(L"FROM");
            query.className = p.name("a class name");
            if (p.acceptWord(L"WITHIN")) {
                Token t = p.next();
                if (t.kind != Token::Number || t.text.find_first_of(L".-") != std::wstring::npos)
                    p.error("expected the interval in seconds");
                query.within = int(std::wcstol(t.text.c_str(), nullptr, 10));
            }
            if (p.acceptWord(L"WHERE"))
                query.where = p.expression();
            if (!p.atEnd())
                p.error("unexpected text");
            return true;
        }
        if (p.acceptWord(L"ASSOCIATORS"))
            query.kind = WqlQuery::Kind::Associators;
        else if (p.acceptWord(L"REFERENCES"))
            query.kind = WqlQuery::Kind::References;
        else
            p.error("expected SELECT, ASSOCIATORS OF or REFERENCES OF");
        p.expectWord(L"OF");
        query.objectPath = p.bracedPath();
        if (p.acceptWord(L"WHERE")) {
            if (p.atEnd())
                p.error("WHERE without clauses");
            parseAssociationClauses(p, query);
        }
        if (!p.atEnd())
            p.error("unexpected text");
        return true;
    } catch (const SyntaxError& e) {
        error = e.text;
        return false;
    }
}

bool wqlMatches(const WqlQuery& query, const WbemClassObject& object)
{
    return !query.where || evaluate(*query.where, object);
}

std::vector<std::wstring> wqlConditionProperties(const WqlQuery& query)
{
    std::vector<std::wstring> out;
    collectProperties(query.where.get(), out);
    return out;
}

} // namespace platform

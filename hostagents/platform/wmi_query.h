#pragma once
// The subset of WQL that the WMI stand-in answers:
//   SELECT * | Prop[, Prop...] FROM Class [WITHIN n] [WHERE condition]
//     condition: comparisons (= <> != < > <= >=) between a property (Name, or Name.Member through embedded
//     objects) and a literal ('text', "text", numbers, TRUE, FALSE), Prop IS [NOT] NULL, Prop ISA 'Class',
//     Prop LIKE 'pattern' (% and _), joined with AND, OR, NOT and parentheses.
//   ASSOCIATORS OF {path} [WHERE AssocClass = C ClassDefsOnly RequiredAssocQualifier = Q RequiredQualifier = Q
//                                ResultClass = C ResultRole = R Role = R]
//   REFERENCES OF {path} [WHERE ClassDefsOnly RequiredQualifier = Q ResultClass = C Role = R]
// Keywords are matched without case. The text comes from the agent's own code, but the parser still refuses
// anything it does not understand rather than guess.
#include "hostagents/platform/wmi_object.h"

#include <memory>
#include <string>
#include <vector>

namespace platform {

struct WqlExpression;

struct WqlQuery {
    enum class Kind { Select, Associators, References } kind = Kind::Select;

    // SELECT
    std::vector<std::wstring> properties; // empty for *
    std::wstring className;
    int within = -1;                            // the polling interval of an event query, -1 without WITHIN
    std::shared_ptr<const WqlExpression> where; // null without WHERE

    // ASSOCIATORS OF / REFERENCES OF
    std::wstring objectPath;
    std::wstring assocClass;
    std::wstring requiredAssocQualifier;
    std::wstring requiredQualifier;
    std::wstring resultClass;
    std::wstring resultRole;
    std::wstring role;
    bool classDefsOnly = false;
};

// False, with the reason, for text outside the subset.
bool parseWql(const std::wstring& text, WqlQuery& query, std::string& error);

// Whether the object satisfies the WHERE condition of a SELECT (true without one).
bool wqlMatches(const WqlQuery& query, const WbemClassObject& object);

// The property names a condition reads (their first part before any "."), to check them against the class.
std::vector<std::wstring> wqlConditionProperties(const WqlQuery& query);

} // namespace platform

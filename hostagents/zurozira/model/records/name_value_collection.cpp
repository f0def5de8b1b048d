/*
 * Fills a map of named texts from the child elements of an XML element or from direct calls, and
 * answers lookups with a fallback. Insertion goes through emplace or insert, so the value that
 * arrives first for a key stays until it is removed. Sub-collections are flattened when stored:
 * each is a finished snapshot, so later changes to the outer values do not reach it.
 */
#include "hostagents/zurozira/model/records/name_value_collection.h"

#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

NameValueCollection::NameValueCollection(const XmlCommand* element)
{
    if (!element)
        return;
    for (const XmlCommand* child = element->firstChild; child; child = child->nextSibling) {
        // Checked before encryption, so a repeated name costs no second encryption. A name whose
        // value was left out below is not in the map, and a later child can still supply it.
        if (child->name.empty() || values_.count(child->name))
            continue;
        std::string value = child->text;
        if (!value.empty() && child->getAttribute("type") == "encrypt") {
            value = encryptString(value);
            // A secret that cannot be protected is left out rather than kept in the clear.
            if (value.empty()) {
                LOG_WARN("NameValueCollection: the value of %s could not be protected and is left out\n",
                         child->name.c_str());
                continue;
            }
        }
        values_.emplace(child->name, value);
    }
}

void NameValueCollection::add(const std::string& name, const std::string& value)
{
    if (!name.empty())
        values_.emplace(name, value);
}

void NameValueCollection::remove(const std::string& name)
{
    if (!name.empty())
        values_.erase(name);
}

std::string NameValueCollection::getValue(const std::string& name, const std::string& defaultValue) const
{
    auto found = values_.find(name);
    // The conditional binds last, so a missing name and an empty value both give the default.
    return found == values_.end() || found->second.empty() ? defaultValue : found->second;
}

void NameValueCollection::addCollection(const std::string& name, const NameValueCollection& collection)
{
    if (collections_.count(name))
        return;
    // With {shared=own, k=first} here and {shared=object} given, the stored result is
    // {shared=object, k=first}.
    NameValueCollection merged;
    merged.values_ = collection.values_;
    // emplace keeps the given collection's values where both have the key.
    merged.values_.insert(values_.begin(), values_.end());
    collections_.emplace(name, merged);
}

NameValueCollection NameValueCollection::getCollection(const std::string& name) const
{
    auto found = collections_.find(name);
    return found == collections_.end() ? NameValueCollection(*this) : NameValueCollection(found->second);
}

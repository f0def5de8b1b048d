#pragma once
// Named text values read from the children of one element (child name = key, child text = value), with named
// sub-collections: the provisioning options of a restore, one sub-collection per restorable object.
#include <map>
#include <string>

class XmlCommand;

class NameValueCollection {
public:
    NameValueCollection() = default;
    // Every child of the element is one value; the first child of a name wins, a child without a name is
    // skipped, and a non-empty value of type "encrypt" is kept in its protected form. No element: empty.
    explicit NameValueCollection(const XmlCommand* element);
    virtual ~NameValueCollection() = default;
    // A copy takes the values only, no sub-collections; assignment takes both.
    NameValueCollection(const NameValueCollection& other) : values_(other.values_) {}
    NameValueCollection& operator=(const NameValueCollection& other) = default;

    // Nothing for an empty name; a name already present keeps its value.
    virtual void add(const std::string& name, const std::string& value);
    virtual void remove(const std::string& name);
    // The stored value, or `defaultValue` when the name is missing or its value is empty.
    virtual std::string getValue(const std::string& name, const std::string& defaultValue) const;
    virtual size_t getCount() const { return values_.size(); }
    virtual std::map<std::string, std::string> getAll() const { return values_; }
    // Stores, unless the name already has one, the given collection's values completed by those of this
    // collection that it lacks.
    virtual void addCollection(const std::string& name, const NameValueCollection& collection);
    // The sub-collection of that name, or else this collection's own values.
    virtual NameValueCollection getCollection(const std::string& name) const;

private:
    std::map<std::string, std::string> values_;
    std::map<std::string, NameValueCollection> collections_;
};

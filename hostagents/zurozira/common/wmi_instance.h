#pragma once
// One WMI object (an instance, a class, a method's parameters, an embedded object or a job) with typed access to
// its properties. Handed around in shared pointers; it keeps its object alive on its own, also after the requestor
// that produced it is gone. Used by one thread at a time.
//
// A property that cannot be read gives 0, false, empty text, an empty list or an empty pointer, without a log
// line. The text getters raise ComError when the value has no text form (an object, or an array read as wide
// text) and when memory for a name runs out.
#include "hostagents/platform/com_values.h"
#include "hostagents/platform/wmi_object.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class WmiInstance {
public:
    explicit WmiInstance(platform::WbemObjectPtr object);
    ~WmiInstance();
    WmiInstance(const WmiInstance&) = delete;
    WmiInstance& operator=(const WmiInstance&) = delete;

    // The 32-bit integer as WMI delivers CIM 8-, 16- and 32-bit integers; a null value reads 0.
    int32_t getIntProperty(const std::string& name) const;
    bool getBoolProperty(const std::string& name) const;
    uint16_t getUInt16Property(const std::string& name) const;
    uint32_t getUInt32Property(const std::string& name) const;
    uint64_t getUInt64Property(const std::string& name) const;
    // The property as an unsigned 64-bit number; false when it cannot be read or converted (a null value included),
    // so that a missing figure is told apart from 0.
    bool readUInt64Property(const std::string& name, uint64_t& value) const;
    // An array reads as "{a, b}".
    std::string getStringProperty(const std::string& name) const;
    std::wstring getWideStringProperty(const std::string& name) const;
    // Elements of an unhandled type are left out, with a warning for each.
    std::vector<std::string> getStringArrayProperty(const std::string& name) const;
    // Elements of a text array read as decimal numbers; any other element type gives an empty list.
    std::vector<uint64_t> getUInt64ArrayProperty(const std::string& name) const;
    std::shared_ptr<WmiInstance> getObjectProperty(const std::string& name) const;
    std::string getObjectStringProperty(const std::string& objectName, const std::string& propertyName) const;
    std::string getRelPath() const;
    int32_t getReturnValue() const;

    // Put with the property's declared type; a failure is logged with the value as text ("****" for a property
    // whose name marks a secret).
    platform::HRESULT put(const std::string& name, const platform::VARIANT& value);
    platform::HRESULT putBool(const std::string& name, bool value);
    platform::HRESULT putString(const std::string& name, const std::string& value);
    // The texts as an array of BSTR; false (after a warning) when the array cannot be made or put.
    bool setProperty(const std::string& name, const std::vector<std::string>& texts);
    // Decimal text into a uint64 property, without a log line.
    platform::HRESULT putUInt64Text(const std::string& name, const std::string& decimal);
    // Decimal text into the uint32 property "TargetMemoryBuffer", without a log line.
    platform::HRESULT putTargetMemoryBuffer(const std::string& decimal);

    std::shared_ptr<WmiInstance> spawnInstance() const;
    std::shared_ptr<WmiInstance> clone() const;
    // The wrapped object, shared with the caller.
    platform::WbemObjectPtr getObject() const;
    // The object as XML in the CIM DTD 2.0 and WMI DTD 2.0 forms; empty when the text source refuses.
    std::string toCimXml() const;
    std::string toWmiXml() const;

private:
    // Get into a fresh value; false when the property cannot be read.
    bool read(const std::string& name, platform::Variant& value) const;
    // read() of a value that is an array.
    bool readArray(const std::string& name, platform::Variant& value) const;
    // Put of decimal text with an explicit CIM type, without a log line.
    platform::HRESULT putDecimalText(const std::string& name, const std::string& decimal, platform::CIMTYPE type);
    std::string objectText(uint32_t format) const;

    platform::WbemObjectPtr object;
};

// Whether a property name marks a secret whose value is never logged (password, secret, key; any case).
bool isSecretPropertyName(const std::string& name);

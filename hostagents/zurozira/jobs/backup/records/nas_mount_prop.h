#pragma once
// One name/value mount setting of a NAS share ("nas-mount-prop").
#include <string>

class XmlCommand;

class NasMountProp {
public:
    NasMountProp() = default;
    NasMountProp(const std::string& name, const std::string& value) : propName(name), propValue(value) {}
    virtual ~NasMountProp() = default;
    NasMountProp(const NasMountProp&) = default;
    NasMountProp& operator=(const NasMountProp&) = default;

    // A new "nas-mount-prop" element; the caller owns it.
    virtual XmlCommand* writeXml() const;
    // Fills the record from a "nas-mount-prop" element (a missing attribute reads as empty text); an element of
    // another name leaves it as it was.
    void readXml(const XmlCommand* element);

    std::string propName;
    std::string propValue;
};

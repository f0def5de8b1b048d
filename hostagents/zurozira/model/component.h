#pragma once
// A backup component: the part of an application's data that a job copies, with its size and free space in bytes.
// Never made by itself; logical and physical components derive from it.
#include "hostagents/zurozira/model/protectable_entity.h"

#include <cstdint>
#include <string>

class XmlCommand;

class Component : public ProtectableEntity {
public:
    virtual int setTotalSize(const uint64_t& value)
    {
        totalSize_ = value;
        return 0;
    }
    virtual int setFreeSpace(const uint64_t& value)
    {
        freeSpace_ = value;
        return 0;
    }
    virtual uint64_t getTotalSize() const { return totalSize_; }
    virtual uint64_t getFreeSpace() const { return freeSpace_; }

protected:
    // "name", "type", "description", "totalsize" and "freespace", as both component elements carry them.
    void writeAttributes(XmlCommand& element) const;
    // Reads "freespace", "name", "totalsize" and "type" in this order; false, after the missing-attribute warning
    // naming the text read, at the first one missing (what was read before stays).
    bool readAttributes(const XmlCommand& element, const std::string& text);

    Component() = default;
    Component(const std::string& name, const std::string& displayName, const std::string& type,
              const std::string& description, uint64_t totalSize, uint64_t freeSpace)
        : ProtectableEntity(name, displayName, type, description), totalSize_(totalSize), freeSpace_(freeSpace)
    {}

private:
    uint64_t totalSize_ = 0;
    uint64_t freeSpace_ = 0;
};

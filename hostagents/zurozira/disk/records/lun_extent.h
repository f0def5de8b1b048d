#pragma once
// One extent of a volume on a LUN, with its "LunExtent" element.
#include "hostagents/zurozira/disk/records/lun_descriptor.h"

#include <cstdint>
#include <string>

class XmlCommand;

class LunExtent {
public:
    LunExtent() = default;
    // The uuid is kept in upper case with identity type 0.
    LunExtent(const std::string& uuid, uint64_t startOffset, uint64_t length);
    virtual ~LunExtent() = default;
    LunExtent(const LunExtent&) = default;
    LunExtent& operator=(const LunExtent&) = default;

    virtual const LunDescriptor& getLunDescriptor() const { return descriptor_; }
    virtual void setLunDescriptor(const LunDescriptor& descriptor) { descriptor_ = descriptor; }
    virtual uint64_t getStartOffset() const { return startOffset_; }
    virtual void setStartOffset(uint64_t value) { startOffset_ = value; }
    virtual uint64_t getLength() const { return length_; }
    virtual void setLength(uint64_t value) { length_ = value; }

    // A new "LunExtent" element (the caller owns it): "uuid", "startOffset" and "length" in decimal.
    virtual XmlCommand* toXml() const;
    // 0 when the element is a "LunExtent" with a uuid and both numbers in unsigned decimal; 1 otherwise, with the
    // record unchanged.
    virtual int fromXml(const XmlCommand* element);

private:
    LunDescriptor descriptor_;
    uint64_t startOffset_ = 0;
    uint64_t length_ = 0;
};

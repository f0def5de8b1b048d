#pragma once
// Where a component's data lies: one volume named through a fileset description and, once initialised against
// the host, that volume's identity, size, free space and the LUN extents that hold it. Held by shared pointer.
#include "hostagents/zurozira/disk/records/lun_extent.h"
#include "hostagents/zurozira/model/component.h"

#include <memory>
#include <vector>

class FilesetDesc;

class PhysicalComponent : public Component {
public:
    PhysicalComponent() = default;
    PhysicalComponent(const std::string& name, const std::string& displayName, const std::string& type,
                      const std::string& description, uint64_t totalSize, uint64_t freeSpace,
                      const std::shared_ptr<FilesetDesc>& filesetDesc)
        : Component(name, displayName, type, description, totalSize, freeSpace), filesetDesc_(filesetDesc)
    {}

    virtual int setFilesetDesc(const std::shared_ptr<FilesetDesc>& filesetDesc);
    // Asks the disk manager for the volume's identity, its size and its LUN extents, each only after the one
    // before succeeded; 0 once all three did (and at once on an initialised component), -1 without a fileset
    // description, else the failing code (5043 for -1). What was filled before a failure stays, and a later call
    // tries again. The list is handed to the disk manager's extent query as its second list.
    virtual int initialize(std::vector<LunExtent>& foundExtents);
    virtual int initialize();
    // Initialises from a LUN that holds the whole volume: the fileset's path becomes the volume's identity and
    // the LUN one extent from offset 0. 0; -22 and nothing changed without a fileset description. An initialised
    // component is not changed.
    virtual int initializeFromLun(const std::string& lunUuid, uint64_t length);
    virtual bool isInitialized() const { return initialized_; }
    virtual std::shared_ptr<FilesetDesc> getFilesetDesc() const { return filesetDesc_; }
    virtual std::vector<LunExtent>& getLunExtents() { return lunExtents_; }
    virtual std::string getVolumeUuid() const { return volumeUuid_; }
    virtual bool isForceOob() const { return forceOob_; }
    // The "PhysicalComponent" element as a document: "VolumeMetadata", "LunExtents", "FilesetDesc". 0.
    int toXml(std::string& out) override;
    // Reads the attributes and the fileset description; extents and volume metadata are not read back and the
    // component stays uninitialised. 0, -1 when no fileset description could be read, -22 for a missing element
    // or attribute.
    int fromXml(const std::string& text) override;

    // The XML document describing the volume, written into the element when not empty.
    void setVolumeMetadata(const std::string& value) { volumeMetadata_ = value; }
    const std::string& getVolumeMetadata() const { return volumeMetadata_; }
    // Passed to the disk manager on initialisation.
    void setForceOob(bool value) { forceOob_ = value; }

private:
    bool initialized_ = false;
    std::string volumeUuid_;
    std::shared_ptr<FilesetDesc> filesetDesc_;
    std::vector<LunExtent> lunExtents_;
    std::string volumeMetadata_;
    bool forceOob_ = false;
};

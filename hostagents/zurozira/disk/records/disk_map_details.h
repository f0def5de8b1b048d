/*
 * Holds one mapping as plain values: strings for the identifiers and a flag for the boot disk. A
 * record is filled by a constructor or field by field through the setters, and nothing here
 * validates the values or ties one field to another.
 */
#pragma once
// One mapping between a LUN or object the appliance backed up and the LUN mapped to the host now.
#include <string>

class DiskMapDetails {
public:
    DiskMapDetails() = default;
    // The first five parameters share one type, so swapped arguments still compile; keep the
    // order. The local id is not among them and stays empty until setLocalId.
    DiskMapDetails(const std::string& backedUpId, const std::string& diskIndex, const std::string& mappedLunId,
                   const std::string& scsiId, const std::string& pciSlotNumber, bool isBootDisk)
        : backedUpId_(backedUpId), diskIndex_(diskIndex), mappedLunId_(mappedLunId), scsiId_(scsiId),
          pciSlotNumber_(pciSlotNumber), isBootDisk_(isBootDisk)
    {}
    // Leaves the SCSI id and PCI slot number empty and the boot flag false.
    DiskMapDetails(const std::string& backedUpId, const std::string& diskIndex, const std::string& mappedLunId)
        : backedUpId_(backedUpId), diskIndex_(diskIndex), mappedLunId_(mappedLunId)
    {}
    virtual ~DiskMapDetails() = default;
    // Declaring the copy operations leaves the class without implicit moves, so std::move on a
    // record still copies its strings.
    DiskMapDetails(const DiskMapDetails&) = default;
    DiskMapDetails& operator=(const DiskMapDetails&) = default;

    virtual std::string getBackedUpId() const { return backedUpId_; }
    virtual void setBackedUpId(std::string value) { backedUpId_ = std::move(value); }
    virtual std::string getDiskIndex() const { return diskIndex_; }
    virtual void setDiskIndex(std::string value) { diskIndex_ = std::move(value); }
    virtual std::string getMappedLunId() const { return mappedLunId_; }
    virtual void setMappedLunId(std::string value) { mappedLunId_ = std::move(value); }
    virtual std::string getScsiId() const { return scsiId_; }
    virtual void setScsiId(std::string value) { scsiId_ = std::move(value); }
    virtual std::string getPciSlotNumber() const { return pciSlotNumber_; }
    virtual void setPciSlotNumber(std::string value) { pciSlotNumber_ = std::move(value); }
    virtual bool isBootDisk() const { return isBootDisk_; }
    virtual void setBootDisk(bool value) { isBootDisk_ = value; }
    virtual std::string getLocalId() const { return localId_; }
    virtual void setLocalId(std::string value) { localId_ = std::move(value); }

private:
    std::string backedUpId_;
    std::string diskIndex_;
    std::string mappedLunId_;
    std::string scsiId_;
    std::string pciSlotNumber_;
    // The initializer matters: two of the constructors leave this flag unset.
    bool isBootDisk_ = false;
    std::string localId_;
};

#pragma once
// One staging disk of a backup: a LUN the appliance mapped to the host, or a NAS share standing in for one.
#include <cstdint>
#include <memory>
#include <string>

class NasMountReq;

class StagingDiskDetails {
public:
    StagingDiskDetails() = default;
    virtual ~StagingDiskDetails() = default;
    // Copies share the NAS request.
    StagingDiskDetails(const StagingDiskDetails&) = default;
    StagingDiskDetails& operator=(const StagingDiskDetails&) = default;

    virtual std::string getCompUuid() const { return compUuid_; }
    virtual void setCompUuid(const std::string& value) { compUuid_ = value; }
    virtual std::string getStagingLun() const { return stagingLun_; }
    virtual void setStagingLun(const std::string& value) { stagingLun_ = value; }
    virtual std::string getDiskName() const { return diskName_; }
    virtual void setDiskName(const std::string& value) { diskName_ = value; }
    virtual std::string getIndex() const { return index_; }
    virtual void setIndex(const std::string& value) { index_ = value; }
    virtual std::string getObjectScsiId() const { return objectScsiId_; }
    virtual void setObjectScsiId(const std::string& value) { objectScsiId_ = value; }
    virtual std::string getLocalId() const { return localId_; }
    virtual void setLocalId(const std::string& value) { localId_ = value; }
    virtual uint32_t isPreformatted() const { return preformatted_; }
    virtual void setPreformatted(uint32_t value) { preformatted_ = value; }
    // 3 when the engine names the LUN by "hctl", 0 otherwise.
    virtual int32_t getLunIdType() const { return lunIdType_; }
    virtual void setLunIdType(int32_t value) { lunIdType_ = value; }
    virtual uint64_t getSize() const { return size_; }
    virtual void setSize(uint64_t value) { size_ = value; }
    virtual int32_t getPciSlotNumber() const { return pciSlotNumber_; }
    virtual void setPciSlotNumber(int32_t value) { pciSlotNumber_ = value; }
    virtual std::string getExtra() const { return extra_; }
    virtual void setExtra(const std::string& value) { extra_ = value; }
    virtual std::string getNasSharePath() const { return nasSharePath_; }
    virtual void setNasSharePath(const std::string& value) { nasSharePath_ = value; }
    // The NAS share standing in for the LUN, shared by every copy of this record; null for a LUN.
    virtual std::shared_ptr<NasMountReq> getNasMountReq() const { return nasMountReq_; }
    // Replaces this record's request by a copy of `request` (other copies keep the one they share) and returns it.
    virtual std::shared_ptr<NasMountReq> setNasMountReq(const NasMountReq& request);

    // The engine's "lunidtype" as a LUN identity kind: exactly "hctl" is 3, anything else 0.
    static int32_t lunIdTypeFromText(const std::string& text);

private:
    std::string compUuid_;
    std::string stagingLun_;
    std::string diskName_;
    std::string index_;
    std::string objectScsiId_;
    std::string localId_;
    int32_t pciSlotNumber_ = 0;
    uint32_t preformatted_ = 0;
    int32_t lunIdType_ = 0;
    uint64_t size_ = 0;
    std::string extra_;
    std::string nasSharePath_;
    std::shared_ptr<NasMountReq> nasMountReq_;
};

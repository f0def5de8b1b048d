#pragma once
// What is known of one volume, chiefly as read back from its "logicalVolume" metadata.
#include "hostagents/zurozira/disk/records/fs_prop.h"
#include "hostagents/zurozira/disk/records/lun_extent.h"

#include <string>
#include <vector>

class VolumeDetails {
public:
    VolumeDetails() = default;
    virtual ~VolumeDetails() = default;
    VolumeDetails(const VolumeDetails&) = default;
    VolumeDetails& operator=(const VolumeDetails&) = default;

    virtual std::string getVolUuid() const { return volUuid_; }
    virtual void setVolUuid(const std::string& value) { volUuid_ = value; }
    virtual std::string getMountPoint() const { return mountPoint_; }
    virtual void setMountPoint(const std::string& value) { mountPoint_ = value; }
    virtual std::string getMountPoints() const { return mountPoints_; }
    virtual void setMountPoints(const std::string& value) { mountPoints_ = value; }
    virtual std::vector<std::string>& getTextList() { return textList_; }
    virtual void setTextList(const std::vector<std::string>& value) { textList_ = value; }
    // The volume is the external journal of another file system.
    virtual bool getFlag() const { return flag_; }
    virtual void setFlag(bool value) { flag_ = value; }
    // The volume has an external journal volume.
    virtual bool hasText1() const { return !text1_.empty(); }
    virtual std::string getText1() const { return text1_; }
    virtual void setText1(const std::string& value) { text1_ = value; }
    virtual std::string getUniqueId() const { return uniqueId_; }
    virtual void setUniqueId(const std::string& value) { uniqueId_ = value; }
    virtual bool getFlag2() const { return flag2_; }
    virtual void setFlag2(bool value) { flag2_ = value; }
    virtual std::string getText2() const { return text2_; }
    virtual void setText2(const std::string& value) { text2_ = value; }
    virtual std::string getText3() const { return text3_; }
    virtual void setText3(const std::string& value) { text3_ = value; }
    virtual std::string getText4() const { return text4_; }
    virtual void setText4(const std::string& value) { text4_ = value; }
    virtual FsProp& getFsProp() { return fsProp_; }
    virtual void setFsProp(const FsProp& value) { fsProp_ = value; }
    // Exactly "__unknown__": the disk manager's name for a file system it does not recognise.
    virtual bool isFsTypeUnknown() const { return fsProp_.fsType == "__unknown__"; }
    virtual std::string getText5() const { return text5_; }
    virtual void setText5(const std::string& value) { text5_ = value; }
    virtual std::vector<LunExtent>& getLunExtents() { return lunExtents_; }
    virtual void setLunExtents(const std::vector<LunExtent>& value) { lunExtents_ = value; }
    virtual bool isBootVolume() const { return isBootVolume_; }
    virtual void setBootVolume(bool value) { isBootVolume_ = value; }
    virtual std::string getChangeId() const { return changeId_; }
    virtual void setChangeId(const std::string& value) { changeId_ = value; }
    // What kind of volume it is; "asm" for a volume of an ASM diskgroup.
    virtual std::string getVolumeType() const { return volumeType_; }
    virtual void setVolumeType(const std::string& value) { volumeType_ = value; }
    // The volume group holding it; for an ASM volume, the diskgroup's name.
    virtual std::string getVolumeGroup() const { return volumeGroup_; }
    virtual void setVolumeGroup(const std::string& value) { volumeGroup_ = value; }

private:
    std::string volUuid_;
    std::string mountPoint_;
    std::string mountPoints_;
    std::vector<std::string> textList_;
    bool flag_ = false;
    std::string text1_;
    std::string uniqueId_;
    bool flag2_ = false;
    std::string text2_;
    std::string text3_;
    std::string text4_;
    FsProp fsProp_;
    std::string text5_;
    std::vector<LunExtent> lunExtents_;
    bool isBootVolume_ = false;
    std::string changeId_;
    std::string volumeType_;
    std::string volumeGroup_;
};

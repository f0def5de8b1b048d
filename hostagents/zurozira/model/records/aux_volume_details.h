#pragma once
// One auxiliary volume (such as a system volume) that the disk manager found on a staging disk.
#include <cstdint>
#include <string>

class AuxVolumeDetails {
public:
    AuxVolumeDetails(const std::string& disk, const std::string& volume, int32_t kind)
        : disk_(disk), volume_(volume), kind_(kind)
    {}
    virtual ~AuxVolumeDetails() = default;
    AuxVolumeDetails(const AuxVolumeDetails&) = default;
    AuxVolumeDetails& operator=(const AuxVolumeDetails&) = default;

    virtual std::string getDisk() const { return disk_; }
    virtual void setDisk(const std::string& value) { disk_ = value; }
    virtual std::string getVolume() const { return volume_; }
    virtual void setVolume(const std::string& value) { volume_ = value; }
    // 1 or 2, as the preparation of a bootable staging disk records it.
    virtual int32_t getKind() const { return kind_; }
    virtual void setKind(int32_t value) { kind_ = value; }

private:
    std::string disk_;
    std::string volume_;
    int32_t kind_;
};

#pragma once
// One thing a backup job protects (an application, a volume group, a virtual machine, a custom application or a
// file system) with its per-item settings from the backup-start request.
#include "hostagents/zurozira/jobs/backup/records/nas_volume_map.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class BackupItem {
public:
    // One volume of the item; which texts are filled depends on the item's type. Copies of an item share these.
    struct VolumeInfo {
        std::string s0, s1, s2, s3, s4, s5, s6, s7, s8;
    };

    BackupItem() = default;
    virtual ~BackupItem() = default;
    // Every field copied, the lists element by element; the volume records are shared with the other item.
    BackupItem(const BackupItem&) = default;
    BackupItem& operator=(const BackupItem&) = default;

    virtual void setName(const std::string& value) { name_ = value; }
    virtual void setType(const std::string& value) { type_ = value; }
    virtual void setOptions(const std::string& value) { options_ = value; }
    virtual void setPath(const std::string& value) { path_ = value; }
    virtual uint8_t setCustomApp(uint8_t value) { return customApp_ = value; }
    // Exactly "true" makes a custom application.
    virtual void setCustomAppText(const std::string& text) { customApp_ = text == "true"; }
    virtual void setMountPoint(const std::string& value) { mountPoint_ = value; }
    virtual void setSubDir(const std::string& value) { subDir_ = value; }
    virtual void setUserName(const std::string& value) { userName_ = value; }
    // Kept in the form received.
    virtual void setPassword(const std::string& value) { password_ = value; }
    virtual void setId(const std::string& value) { id_ = value; }
    virtual void setExtra(const std::string& value) { extra_ = value; }
    virtual void setSnapReserve(uint16_t value) { snapReserve_ = value; }
    virtual void addNasVolume(const NASVolumeMap& map) { nasVolumes_.push_back(map); }
    virtual void setFilterMode(const std::string& value) { filterMode_ = value; }
    virtual void setFilterNames(const std::vector<std::string>& value) { filterNames_ = value; }
    virtual void setChildItems(const std::vector<BackupItem>& value) { childItems_ = value; }
    virtual void addChildItem(const BackupItem& item) { childItems_.push_back(item); }
    virtual void setForceFullDbDump(bool value) { forceFullDbDump_ = value; }
    virtual std::string getName() const { return name_; }
    virtual std::string getType() const { return type_; }
    virtual std::string getOptions() const { return options_; }
    virtual std::string getPath() const { return path_; }
    virtual bool isCustomApp() const { return customApp_ != 0; }
    virtual std::string getMountPoint() const { return mountPoint_; }
    virtual std::string getSubDir() const { return subDir_; }
    virtual std::string getUserName() const { return userName_; }
    virtual std::string getPassword() const { return password_; }
    virtual std::string getId() const { return id_; }
    virtual std::string getExtra() const { return extra_; }
    virtual uint32_t getSnapReserve() const { return snapReserve_; }
    virtual std::vector<NASVolumeMap>& getNasVolumes() { return nasVolumes_; }
    virtual std::string getFilterMode() const { return filterMode_; }
    virtual std::vector<std::string> getFilterNames() const { return filterNames_; }
    virtual std::vector<BackupItem> getChildItems() const { return childItems_; }
    virtual std::vector<std::shared_ptr<VolumeInfo>>& getVolumes() { return volumes_; }
    virtual bool getForceFullDbDump() const { return forceFullDbDump_; }

private:
    std::string name_;
    std::string type_;
    std::string options_;
    std::string path_;
    uint8_t customApp_ = 0;
    std::string mountPoint_;
    std::string subDir_;
    std::string userName_;
    std::string password_;
    std::string id_;
    std::string extra_;
    std::vector<std::shared_ptr<VolumeInfo>> volumes_;
    std::vector<NASVolumeMap> nasVolumes_;
    // A percentage, kept in a wider field.
    uint32_t snapReserve_ = 0;
    std::vector<BackupItem> childItems_;
    bool forceFullDbDump_ = false;
    std::string filterMode_;
    std::vector<std::string> filterNames_;
};

#pragma once
// One NAS volume of an application: the "volume" element, in a child form and an attribute form.
#include <string>

class XmlCommand;

class NASVolumeMap {
public:
    NASVolumeMap() = default;
    virtual ~NASVolumeMap() = default;
    NASVolumeMap(const NASVolumeMap&) = default;
    NASVolumeMap& operator=(const NASVolumeMap&) = default;

    virtual std::string getName() const { return name_; }
    virtual std::string getUuid() const { return uuid_; }
    virtual std::string getJunctionPath() const { return junctionPath_; }
    virtual std::string getParentVolume() const { return parentVolume_; }
    virtual std::string getMountPoint() const { return mountPoint_; }
    virtual std::string getRelativePath() const { return relativePath_; }
    virtual std::string getExportPath() const { return exportPath_; }
    // The volume is mounted at the root of its export.
    virtual bool isRootPath() const { return relativePath_ == "/"; }
    virtual void setName(const std::string& value) { name_ = value; }
    virtual void setUuid(const std::string& value) { uuid_ = value; }
    virtual void setJunctionPath(const std::string& value) { junctionPath_ = value; }
    virtual void setParentVolume(const std::string& value) { parentVolume_ = value; }
    virtual void setMountPoint(const std::string& value) { mountPoint_ = value; }
    virtual void setRelativePath(const std::string& value) { relativePath_ = value; }
    virtual void setExportPath(const std::string& value) { exportPath_ = value; }

    // New "volume" elements (the caller owns them): "name" and "uuid" with "junction-path" and "parent-volume"
    // children; or all seven values as attributes.
    virtual XmlCommand* writeVolume() const;
    virtual XmlCommand* writeVolumeV2() const;
    // 1 unless the element is a "volume"; 0 otherwise. The child form reads a "null" text as empty and leaves
    // the export path alone; the attribute form keeps every value as written.
    virtual int readVolume(const XmlCommand* element);
    virtual int readVolumeV2(const XmlCommand* element);

private:
    std::string name_;
    std::string uuid_;
    std::string junctionPath_;
    std::string parentVolume_;
    std::string mountPoint_;
    std::string relativePath_;
    std::string exportPath_;
};

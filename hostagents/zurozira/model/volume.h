#pragma once
// A volume of a job: one of the host's volumes or one on a staging disk, named by its uuid. It keeps the volume's
// identity, its "logicalVolume" metadata (as backed up and as it is now) and what the restore request says of it;
// the disk manager does the system work. A volume on a NAS share has no LUNs, so the LUN operations leave it alone.
#include "hostagents/zurozira/jobs/backup/records/san_port_details.h"

#include <map>
#include <string>
#include <vector>

class DiskMapDetails;

class Volume {
public:
    explicit Volume(const std::string& uuid);
    virtual ~Volume() = default;
    Volume(const Volume&) = delete;
    Volume& operator=(const Volume&) = delete;

    virtual void setUuid(const std::string& value) { uuid_ = value; }
    virtual std::string getUuid() const { return uuid_; }
    virtual void setOriginalMetadata(const std::string& value) { originalMetadata_ = value; }
    virtual std::string getOriginalMetadata() const { return originalMetadata_; }
    virtual void setMetadata(const std::string& value) { metadata_ = value; }
    virtual std::string getMetadata() { return metadata_; }
    // Rewrites the identities of the metadata's LUNs from the maps of the restore; the disk manager's code.
    virtual int updateVolumeWithLunMaps(const std::vector<DiskMapDetails>& diskMaps,
                                        const std::map<std::string, std::string>& localIds);
    // The volume takes part in the current restore: the LUN maps of the request were applied to it.
    virtual bool getLunMapFlag() const { return lunMapFlag_; }
    virtual void setLunMapFlag(bool value) { lunMapFlag_ = value; }
    virtual int removeVolume();
    virtual int removeMappedLuns(bool staleDevices, bool mappedLuns);
    virtual std::vector<SanPortDetails>& getMevSanPorts() { return mevSanPorts_; }
    virtual std::vector<SanPortDetails>& getHostSanPorts() { return hostSanPorts_; }
    virtual void setMevSanPorts(const std::vector<SanPortDetails>& value) { mevSanPorts_ = value; }
    virtual void setHostSanPorts(const std::vector<SanPortDetails>& value) { hostSanPorts_ = value; }
    virtual void setRestoreOptions(const std::string& value) { restoreOptions_ = value; }
    virtual void setVolumeMaps(const std::vector<std::string>& value) { volumeMaps_ = value; }
    virtual std::string getRestoreOptions() const { return restoreOptions_; }
    virtual std::vector<std::string> getVolumeMaps() const { return volumeMaps_; }
    virtual bool isNasStaging() const { return nasStaging_; }
    virtual void setNasStaging(bool value) { nasStaging_ = value; }

protected:
    std::string uuid_;
    std::string originalMetadata_;
    std::string metadata_;
    bool lunMapFlag_ = false;
    std::vector<SanPortDetails> mevSanPorts_;
    std::vector<SanPortDetails> hostSanPorts_;
    std::string restoreOptions_;
    std::vector<std::string> volumeMaps_;
    bool nasStaging_ = false;
};

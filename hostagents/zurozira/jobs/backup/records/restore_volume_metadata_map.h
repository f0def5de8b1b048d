#pragma once
// One volume of a restore as recorded at backup and as found on the host now, with texts kept beside them.
#include "hostagents/zurozira/disk/records/volume_details.h"

#include <string>
#include <vector>

class RestoreVolumeMetadataMap {
public:
    RestoreVolumeMetadataMap() = default;
    virtual ~RestoreVolumeMetadataMap() = default;
    RestoreVolumeMetadataMap(const RestoreVolumeMetadataMap&) = default;
    RestoreVolumeMetadataMap& operator=(const RestoreVolumeMetadataMap&) = default;

    virtual VolumeDetails getVolumeDetails() const { return recordedDetails_; }
    virtual void setVolumeDetails(const VolumeDetails& value) { recordedDetails_ = value; }
    virtual VolumeDetails getCurrentVolumeDetails() const { return currentDetails_; }
    virtual void setCurrentVolumeDetails(const VolumeDetails& value) { currentDetails_ = value; }
    virtual std::vector<std::string> getTexts() const { return texts_; }
    virtual void setTexts(const std::vector<std::string>& value) { texts_ = value; }

private:
    VolumeDetails recordedDetails_;
    VolumeDetails currentDetails_;
    std::vector<std::string> texts_;
};

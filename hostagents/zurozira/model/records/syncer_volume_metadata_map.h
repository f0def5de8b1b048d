#pragma once
// What a staging volume hands to a volume syncer: the volume's details and the XML of its protectable entities.
#include "hostagents/zurozira/disk/records/volume_details.h"

#include <string>
#include <vector>

class SyncerVolumeMetadataMap {
public:
    SyncerVolumeMetadataMap() = default;
    virtual ~SyncerVolumeMetadataMap() = default;
    SyncerVolumeMetadataMap(const SyncerVolumeMetadataMap&) = default;
    SyncerVolumeMetadataMap& operator=(const SyncerVolumeMetadataMap&) = default;

    virtual VolumeDetails getVolumeDetails() const { return details_; }
    virtual void setVolumeDetails(const VolumeDetails& value) { details_ = value; }
    virtual std::vector<std::string> getEntityXmls() const { return entityXmls_; }
    virtual void setEntityXmls(const std::vector<std::string>& value) { entityXmls_ = value; }

private:
    VolumeDetails details_;
    std::vector<std::string> entityXmls_;
};

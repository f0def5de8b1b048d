/*
 * Gives a staging disk its own copy of a NAS request, detached from the caller's object, and maps
 * LUN identity texts.
 */
#include "hostagents/zurozira/jobs/backup/records/staging_disk_details.h"

#include "hostagents/zurozira/jobs/backup/records/nas_mount_req.h"

std::shared_ptr<NasMountReq> StagingDiskDetails::setNasMountReq(const NasMountReq& request)
{
    nasMountReq_ = std::make_shared<NasMountReq>(request);
    return nasMountReq_;
}

int32_t StagingDiskDetails::lunIdTypeFromText(const std::string& text) { return text == "hctl" ? 3 : 0; }

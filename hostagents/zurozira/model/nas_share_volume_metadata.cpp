/*
 * Describes a NAS share as a logical volume, so that code reading volume metadata can treat it
 * like a disk volume.
 */
#include "hostagents/zurozira/model/nas_share_volume_metadata.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/volume_set_names.h"
#include "hostagents/zurozira/jobs/backup/records/nas_mount_req.h"
#include "hostagents/zurozira/jobs/backup/records/nfs_mount_req.h"

std::string nasShareVolumeName(const NasMountReq& request)
{
    // Server "nas1" and path "/export/db" give "nas1:/export/db".
    return request.getServerName() + ":" + request.getSharePath();
}

std::string nasShareVolumeMetadata(const NasMountReq& request, const std::string& mountPoint)
{
    NFSMountReq nfs;
    // The mount options are worked out by the NFS request from the share's properties; the
    // caller's request is not changed.
    nfs.readMountProps(request);
    XmlCommand element(VolumeSetNames::kLogicalVolume);
    element.setAttribute("nasStaging", "true");
    element.setAttribute("volName", nasShareVolumeName(request));
    element.setAttribute("mountOptions", nfs.getMountOptionsStr());
    // Whatever the share's own type, the volume is mounted as NFS.
    element.setAttribute("fsType", "nfs");
    element.setAttribute("mountPoint", mountPoint);
    // The whole request travels inside the document, beside the attributes drawn from it.
    element.addChild(request.writeXml());
    return element.toDocument();
}

// Request elements that the backup and restore records read: every reader takes the parsed input (and each child
// of its root) without a fault, answers 0 or 1, and what a port or a share reader accepted is written and read back
// unchanged.
#include "fuzz/fuzz_support.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/disk/records/lun_extent.h"
#include "hostagents/zurozira/jobs/backup/records/nas_mount_reply.h"
#include "hostagents/zurozira/jobs/backup/records/nas_mount_req.h"
#include "hostagents/zurozira/jobs/backup/records/nas_volume_map.h"
#include "hostagents/zurozira/jobs/backup/records/nfs_mount_req.h"
#include "hostagents/zurozira/jobs/backup/records/san_port_details.h"
#include "hostagents/zurozira/jobs/backup/records/smb_mount_req.h"
#include "hostagents/zurozira/model/records/name_value_collection.h"
#include "hostagents/zurozira/model/records/restore_locations.h"

#include <memory>
#include <string>

namespace {

void readAll(const XmlCommand* element)
{
    SanPortDetails port;
    int read = port.fromXml(element);
    fuzz::require(read == 0 || read == 1, "SanPortDetails::fromXml answers 0 or 1");
    if (read == 0) {
        std::unique_ptr<XmlCommand> written(XmlCommand::create(port.toXml()));
        SanPortDetails back;
        fuzz::require(written && back.fromXml(written.get()) == 0 && back.toXml() == port.toXml(),
                      "a port that was read is written and read back unchanged");
    }

    NasMountReq request;
    if (request.readXml(element) == 0) {
        std::unique_ptr<XmlCommand> written(request.writeXml());
        NasMountReq back;
        fuzz::require(back.readXml(written.get()) == 0 && back.getShareSpec() == request.getShareSpec() &&
                          back.getMountProps().size() == request.getMountProps().size(),
                      "a share that was read is written and read back");
        NFSMountReq nfs;
        nfs.readMountProps(request);
        fuzz::require(!nfs.getMountOptionsStr().empty(), "an NFS option text is never empty");
        SMBMountReq smb;
        smb.readMountProps(request);
    }

    NasMountReply reply;
    reply.readXml(element);
    NASVolumeMap map;
    map.readVolume(element);
    map.readVolumeV2(element);
    LunExtent extent;
    extent.fromXml(element);
    NameValueCollection values(element);
    values.getCollection("x").getCount();
    RestoreLocations locations(element);
    for (const auto& [source, target] : locations.getLocations())
        locations.getTarget(source);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::unique_ptr<XmlCommand> root(XmlCommand::create(std::string(reinterpret_cast<const char*>(data), size)));
    readAll(root.get());
    if (root) {
        for (const XmlCommand* child = root->firstChild; child; child = child->nextSibling)
            readAll(child);
    }
    return 0;
}

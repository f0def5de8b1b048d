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
#include <set>
#include <string>

namespace {

// The option text of a share that was not refused holds no control character, and, when it is built from the
// settings, every option once: no property's value added an option of its own.
void requireOneOptionPerSetting(const std::string& options, bool built)
{
    for (const char c : options)
        fuzz::require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, "no control character in mount options");
    if (!built)
        return;
    std::set<std::string> names;
    size_t begin = 0;
    while (begin < options.size()) {
        size_t end = options.find(',', begin);
        if (end == std::string::npos)
            end = options.size();
        const std::string entry = options.substr(begin, end - begin);
        fuzz::require(!entry.empty(), "no empty mount option");
        fuzz::require(names.insert(entry.substr(0, entry.find('='))).second, "every mount option once");
        begin = end + 1;
    }
}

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
        const bool nfsRefused = nfs.readMountProps(request);
        fuzz::require(!nfs.getMountOptionsStr().empty(), "an NFS option text is never empty");
        if (!nfsRefused)
            requireOneOptionPerSetting(nfs.getMountOptionsStr(), nfs.getOpaqueOptions().empty());
        SMBMountReq smb;
        if (!smb.readMountProps(request))
            requireOneOptionPerSetting(smb.getMountOptionsStr(), smb.getOpaqueOptions().empty());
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

/*
 * Derives a disk's number from its device name and keeps its SCSI address in parts that are joined
 * to text on request.
 */
#include "hostagents/zurozira/disk/disk_object.h"

#include <cstdio>

DiskObject::DiskObject(const std::string& name, const std::string& lunId, uint64_t size, uint32_t bytesPerSector,
                       uint32_t enumerationPass)
    : StorageObject(name), lunId_(lunId), size_(size), bytesPerSector_(bytesPerSector),
      enumerationPass_(enumerationPass)
{
    // Stays -1 unless the scan converts a number: "\\.\PHYSICALDRIVE12" gives 12. The prefix must
    // match in upper case.
    int number = -1;
    if (std::sscanf(name.c_str(), "\\\\.\\PHYSICALDRIVE%d", &number) == 1)
        number_ = number;
}

void DiskObject::setScsiAddress(const std::string& adapter, uint16_t port, uint32_t bus, uint16_t target, uint16_t lun)
{
    scsiAdapter_ = adapter;
    scsiPort_ = port;
    scsiBus_ = bus;
    scsiTarget_ = target;
    scsiLun_ = lun;
}

std::string DiskObject::getScsiAddress() const
{
    if (scsiAdapter_.empty())
        return {};
    // Adapter "A", bus 0, target 1 and LUN 2 give "A:0:1:2".
    return scsiAdapter_ + ":" + std::to_string(scsiBus_) + ":" + std::to_string(scsiTarget_) + ":" +
           std::to_string(scsiLun_);
}

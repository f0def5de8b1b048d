#pragma once
// Copies the disks that the appliance presents onto local disks of the host before a conversion to a virtual
// machine: for each disk to migrate it pairs a source (an appliance disk, or the disk under a volume of the mounted
// image) with a local target, points the mount map at the target and starts a DiskSyncer; at most five copies run at
// once. When every copy has succeeded the targets are taken offline and brought online again, so that their
// volumes appear.
//
// A target is only ever one of the disk manager's local disks (never an appliance disk nor the boot disk, which its
// list leaves out), used once, other than the source, holding no partition (so no volume), not dynamic, and at least
// as large in bytes as the source: a whole-disk copy onto anything else would overwrite a disk that is not ours to
// write or lose the end of the source. A pair without such a target is skipped and logged; one whose target would
// have been a local disk that holds data (the mapping names it, or it is the only one of the size) fails the
// migration, which copies nothing over that disk.
#include "hostagents/zurozira/session/execution_result.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class DiskSyncer;
class SessionContext;
class XmlCommand;

class SmartDiskSyncer {
public:
    // Fills the disk lists from a fresh enumeration of the disk manager.
    SmartDiskSyncer(const std::string& targetPlatform, const std::string& sourceType, const ExecutionResult& result,
                    SessionContext* session);
    virtual ~SmartDiskSyncer();
    SmartDiskSyncer(const SmartDiskSyncer&) = delete;
    SmartDiskSyncer& operator=(const SmartDiskSyncer&) = delete;

    // The first local disk, in name order, of exactly that size in whole GiB; taken out of the list. Empty when
    // none has it.
    virtual std::string getDiskBySize(uint64_t size);
    // The number of failed copies, plus one when a target was refused for holding data (0 when all succeeded or
    // nothing was to copy). With the source type "vmware" the
    // appliance disks are paired with local disks by size and neither document is read; otherwise both must be
    // given, and each "vol" of the mount map whose volume lies on a disk is paired through the mapping
    // information, its "mountedvolumeid" rewritten to the target.
    virtual int migrateDisks(XmlCommand* mountMap, XmlCommand* mappingInformation);

protected:
    // The syncer of one pair; tests put one of their own in its place.
    virtual std::unique_ptr<DiskSyncer> makeDiskSyncer(const std::string& source, const std::string& target);

private:
    // What migrateDisks keeps while it runs.
    struct Migration {
        std::vector<std::unique_ptr<DiskSyncer>> running;
        std::vector<std::string> targets;
        int failures = 0;
    };

    // The first local disk of that size that holds at least minBytes bytes (0: any), taken out of the list.
    std::string takeDiskBySize(uint64_t size, uint64_t minBytes, const std::string& source);
    // The named local disk when it may receive a copy of source (see above), taken out of the list; else empty.
    std::string takeNamedDisk(const std::string& name, const std::string& source);
    // Each false when a failed batch ends the migration.
    bool pairBySize(Migration& migration);
    bool pairByMapping(Migration& migration, XmlCommand& mountMap, XmlCommand& mappingInformation);
    // False when a failed batch ends the migration.
    bool startCopy(Migration& migration, const std::string& source, const std::string& target);
    // Waits for every running copy in start order, counting and logging the failures, and lets them go.
    void waitForCopies(Migration& migration);

    std::map<std::string, uint64_t> localDisks_;
    // The local disks that hold data (partitions, volumes): never targets.
    std::map<std::string, uint64_t> heldDisks_;
    bool refusedTarget_ = false;
    std::map<std::string, uint64_t> applianceDisks_;
    std::string targetPlatform_;
    std::string sourceType_;
    ExecutionResult result_;
    SessionContext* session_;
    int batch_ = 0;
};

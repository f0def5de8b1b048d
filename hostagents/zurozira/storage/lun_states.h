#pragma once
// The storage-management states that hand LUN work to the services and answer once it is over: scan the LUNs the
// appliance mapped, prepare their volumes, clean up after LUNs it unmapped, and move one LUN's data onto another.
// (Taking LUNs out of use before an unmap, with its follow-up, is RemoveMappedLuns.)
#include "hostagents/zurozira/disk/records/lun_descriptor.h"
#include "hostagents/zurozira/storage/storage_mgmt_state.h"

#include <string>
#include <vector>

// The "lun" children of a request text, in document order, as the disk manager searches for them: each with a
// uuid (those without are skipped), its PCI slot number, and its local address from "localId" ("pci <address>"
// gives type 3, "hctl" and one separator before the address type 1, the prefixes in any letter case; anything else
// type 0 and no local address). Each is logged as "Removing lun <uuid>".
std::vector<LunDescriptor> readRequestLuns(const std::string& requestText);

class ScanMappedLuns : public StorageMgmtState {
public:
    explicit ScanMappedLuns(StorageMgmtController& controller);

protected:
    // Every service scans the request's LUNs (with their local addresses): 0 or the first failure's code.
    int step() override;
};

class PrepareVolumes : public StorageMgmtState {
public:
    static constexpr int kErrorNoLuns = 5041;

    explicit PrepareVolumes(StorageMgmtController& controller);

protected:
    // kErrorNoLuns without a LUN; else every service prepares the volumes of the request's LUNs.
    int step() override;
};

class RemoveUnmappedLuns : public StorageMgmtState {
public:
    static constexpr int kErrorNoLuns = 5041;
    static constexpr int kErrorDiskManagerSession = 5060;

    explicit RemoveUnmappedLuns(StorageMgmtController& controller);

    // The step and the reply, then the disk manager's session is closed whatever the outcome (the one a
    // "removeluns" kept open for this request included).
    ExecutionResult execute() override;

protected:
    // kErrorNoLuns without a LUN; else, in the disk manager's session, every service cleans up after the LUNs.
    int step() override;
};

class ReplaceLun : public StorageMgmtState {
public:
    static constexpr int kErrorUnparsable = 5001;

    explicit ReplaceLun(StorageMgmtController& controller);

protected:
    // kErrorUnparsable unless the request names exactly one LUN and a target LUN; else every service moves it.
    int step() override;
};

#pragma once
// The storage-management states of the host's paths to the appliance: the SAN-ports report (Fibre Channel ports
// and iSCSI initiators, for the appliance to map LUNs to), the log-on to an appliance iSCSI target (or the
// log-off), and the clean-up of devices of vscsi LUNs that are gone. The first two ask the disk manager on the
// session thread; the clean-up goes through the storage-management services.
#include "hostagents/zurozira/disk/vds_manager_records.h"
#include "hostagents/zurozira/storage/storage_mgmt_state.h"

#include <vector>

class GetSanPorts : public StorageMgmtState {
public:
    explicit GetSanPorts(StorageMgmtController& controller);

protected:
    // Both queries into the state's lists; 697 (nothing available) from one side is forgiven when the other side
    // answered 0, else the Fibre Channel code first, then the iSCSI code.
    int step() override;
    // "OK", or "partial" with the code when either list holds a port, else "failed"; the lists as "HBAPorts" and
    // "IscsiAdapters" (written in that order, each in the reverse order of its list).
    int sendResponse(int code) override;

private:
    std::vector<IscsiAdapterInfo> iscsiAdapters_;
    std::vector<HbaPortInfo> hbaPorts_;
};

class LogonIscsiTarget : public StorageMgmtState {
public:
    static constexpr int kErrorUnparsable = 5001;

    explicit LogonIscsiTarget(StorageMgmtController& controller);

protected:
    // kErrorUnparsable without a target or a portal (answered like any failure, so the appliance is never left
    // without a reply); else the disk manager's log-on (or log-off) code, unchanged.
    int step() override;
    void addReplyContent(XmlCommand& reply, int code) override;
};

class CleanupStaleDevices : public StorageMgmtState {
public:
    // The LUN id type of a vscsi LUN known by its local id.
    static constexpr int32_t kVscsiLunIdType = 4;

    explicit CleanupStaleDevices(StorageMgmtController& controller);

protected:
    // Every service cleans up with the request's vscsi LUNs as the valid ones (an empty list when it names none).
    int step() override;
    // One "stalelun" per LUN the services found stale, service after service (written in reverse order); only
    // after a clean-up that ended well, since after a failure a service may still be filling its list.
    void addReplyContent(XmlCommand& reply, int code) override;
};

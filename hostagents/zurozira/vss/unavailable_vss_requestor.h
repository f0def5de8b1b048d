#pragma once
// The requestor of a host without the Volume Shadow Copy Service: every call fails (logged), so that no job reports
// a backup or a log truncation that never happened.
#include "hostagents/zurozira/vss/vss_requestor.h"

class UnavailableVssRequestor : public VssRequestor {
public:
    // What every call answers: VSS_E_UNEXPECTED.
    static constexpr int kNotAvailable = static_cast<int>(0x80042302u);

    int discoverApplications(ApplicationList& applications, int discoveryFlags, bool firstOption,
                             bool secondOption) override;
    int initializeComponentsForBackup(const ApplicationList& applications, const GUID& providerId, bool fullBackup,
                                      int context) override;
    int CreateVssSnapshotSet(GUID& snapshotSetId, bool persistent) override;
    int prepareSnapshotSet() override;
    int activateSnapshotSet() override;
    int completeBackup(bool succeeded) override;
};

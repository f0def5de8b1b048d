#pragma once
// A requestor for tests: hands out the applications a test gives it, answers each call as the test says and
// records every call with its values, in order.
#include "hostagents/zurozira/vss/vss_requestor.h"

#include <map>
#include <string>
#include <vector>

namespace vss_testing {

class FakeVssRequestor : public VssRequestor {
public:
    struct Record {
        std::vector<std::string> calls; // the call names, in order
        ApplicationList initializedApplications;
        GUID providerId{};
        bool fullBackup = false;
        int context = -1;
        GUID snapshotSetId{};
        int snapshotSetFlags = -1;
        bool completedSuccessfully = false;
    };

    // The record outlives the requestor, which the service under test owns.
    explicit FakeVssRequestor(Record& record) : record_(record) {}

    ApplicationList applications;
    // A call named here answers its code (negative for a failure); every other call answers 0.
    std::map<std::string, int> answers;

    int discoverApplications(ApplicationList& list, int, bool, bool) override
    {
        list = applications;
        return answer("discoverApplications");
    }
    int initializeComponentsForBackup(const ApplicationList& list, const GUID& providerId, bool fullBackup,
                                      int context) override
    {
        record_.initializedApplications = list;
        record_.providerId = providerId;
        record_.fullBackup = fullBackup;
        record_.context = context;
        return answer("initializeComponentsForBackup");
    }
    int CreateVssSnapshotSet(GUID& snapshotSetId, bool persistent) override
    {
        record_.snapshotSetId = snapshotSetId;
        record_.snapshotSetFlags = persistent ? 1 : 0;
        return answer("CreateVssSnapshotSet");
    }
    int prepareSnapshotSet() override { return answer("prepareSnapshotSet"); }
    int activateSnapshotSet() override { return answer("activateSnapshotSet"); }
    int completeBackup(bool succeeded) override
    {
        record_.completedSuccessfully = succeeded;
        return answer("completeBackup");
    }

    // The snapshot device of each volume, as the syncers ask for it ("mountSnapDeviceForPrimaryVol <volume>" in
    // the calls); a volume not listed has no snapshot and fails as the requestor does.
    std::map<std::string, std::string> snapshotDevices;

    int mountSnapDeviceForPrimaryVol(const std::string& volume, std::string& snapshotDevice) override
    {
        record_.calls.push_back("mountSnapDeviceForPrimaryVol " + volume);
        auto found = snapshotDevices.find(volume);
        if (found == snapshotDevices.end()) {
            setErrorMsg("VSS Snapshot deleted for volume " + volume + ".");
            return kNoSnapshot;
        }
        snapshotDevice = found->second;
        return 0;
    }
    static constexpr int kNoSnapshot = static_cast<int>(0x80004005u); // E_FAIL, as the requestor answers

private:
    int answer(const std::string& call)
    {
        record_.calls.push_back(call);
        auto found = answers.find(call);
        return found == answers.end() ? 0 : found->second;
    }

    Record& record_;
};

} // namespace vss_testing

#pragma once
// The storage-management states of converting this physical host into a virtual machine: the check whether it
// can be converted (its collection script run here, on the session thread), the conversion itself and the
// clean-up after one (both handed to the storage-management services, which run them on their threads).
#include "hostagents/zurozira/storage/storage_mgmt_state.h"

#include <chrono>
#include <string>

class Convert2Vm : public StorageMgmtState {
public:
    static constexpr int kErrorUnparsable = 5001;

    explicit Convert2Vm(StorageMgmtController& controller);

protected:
    // kErrorUnparsable for a request without its target platform, source type, appliance address, repository
    // URL or mount map ("applications"), before any service is called; else every service converts, and the
    // merged result of their work is the answer.
    int step() override;
};

class Convert2VmCleanup : public StorageMgmtState {
public:
    explicit Convert2VmCleanup(StorageMgmtController& controller);

protected:
    // Every service cleans up after a conversion (every value of the request may be missing).
    int step() override;
};

class ValidateP2V : public StorageMgmtState {
public:
    static constexpr int kErrorUnparsable = 5001;
    static constexpr std::chrono::seconds kScriptLimit{3600};

    explicit ValidateP2V(StorageMgmtController& controller);

protected:
    // Runs <install>\tal_scripts\p2v\collect.bat with the log folder as its one argument, for at most
    // kScriptLimit, and judges its exit code: 0 passes, 3 and 4 pass only when the results it wrote into the log
    // folder (source.xml, removed before the run so that an earlier run's file is never judged) name nothing that
    // blocks or warns; every other end is 5592.
    int step() override;
    // The last validation results read, when there are any, as the first child of the reply, whatever its value.
    void addReplyContent(XmlCommand& reply, int code) override;

private:
    std::string resultXml_;
};

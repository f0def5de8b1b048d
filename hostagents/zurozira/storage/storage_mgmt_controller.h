#pragma once
// Runs one "storagemgmt" request: the request's opcode names one of twenty operations, each carried out by one
// state that answers the appliance with one "storagemgmt" reply. The controller walks fixed phases on the session
// thread, each its own event on the session's job reactor:
//
//   1 make and start the storage-management services    2 .. 21 the operations, in opcode order    22 close the link
//
// Only the phase of the request's opcode acts; the others pass. A "removeluns" state that was asked to keep the
// session waits between its phase and the next for the appliance's "removeunmappedluns", which the same controller
// then carries out. No wait is unbounded: a service that does not come to run fails phase 1, and one that does not
// close at the end is left to its thread.
//
// The states' results read as the operations' states give them: a gate (newResult) of status success lets the
// state run and one not set passes the phase; a state's result not set ends its phase, success says the state
// waits and reports later, failed ends the job with its code.
#include "hostagents/zurozira/disk/records/lun_descriptor.h"
#include "hostagents/zurozira/jobs/backup/records/san_port_details.h"
#include "hostagents/zurozira/session/base_agent_controller.h"
#include "hostagents/zurozira/session/storage_request_holder.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class BaseAgentState;
class ServiceProvider;
class StorageMgmtService;

class StorageMgmtController : public BaseAgentController, public StorageRequestHolder {
public:
    static constexpr int kOpcodeCount = 20;
    static constexpr int kPhaseStartServices = 1;
    static constexpr int kPhaseEnd = 22;

    static constexpr int kErrorUnparsable = 5001;
    static constexpr int kErrorMissingOpcode = 5039;
    static constexpr int kErrorUnknownOpcode = 5040;

    using LunList = std::vector<LunDescriptor>;
    using SanPortList = std::vector<SanPortDetails>;
    using Services = std::vector<std::unique_ptr<StorageMgmtService>>;

    explicit StorageMgmtController(SessionContext& session);
    // Closes the disk manager's session when it is still open, stops the services and frees each once it has
    // closed (within the bounds of job_services), then lets the states go.
    ~StorageMgmtController() override;

    // Validates the request (any opcode) and makes the states; a request refused is answered with an "agentError"
    // carrying the code and its text, and its code is returned: the job does not start.
    int init(const std::string& request) override;
    // A state's result in the states' own sense (see above).
    int processStateResult(ExecutionResult result) override;

    // Checks and reads a request; 0 or the code that refuses it. With expectedOpcode not 0 any other opcode is
    // refused with kErrorUnknownOpcode. The lists are emptied first; the request text is kept only when every check
    // passed. The follow-up of a "removeluns" is read through here, replacing the request it follows.
    virtual int validateInput(const std::string& request, int expectedOpcode);

    const Services& getServices() const { return services_; }
    const LunList& getLuns() const { return luns_; }
    const std::vector<std::string>& getVscsiLunIds() const { return vscsiLunIds_; }
    const SanPortList& getApplianceSanPorts() const { return sanPorts_; }
    const std::string& getIscsiTarget() const { return iscsiTarget_; }
    const std::string& getIscsiPortal() const { return iscsiPortal_; }
    const std::string& getTargetLunId() const { return targetLunId_; }
    std::string getDiskGroupName() const { return diskGroupName_; }
    int getOpcode() const { return opcode_; }
    bool isIscsiLogoff() const { return logoff_; }
    bool isFetchIscsi() const { return fetchIscsi_; }
    bool isMountVolumes() const { return mountVolumes_; }
    bool isRenameDiskGroup() const { return renameDiskGroup_; }
    bool isSendHeartBeat() const { return sendHeartBeat_; }
    bool isIgnoreDependencies() const { return ignoreDependencies_; }
    bool isKeepSession() const { return keepSession_; }

    std::string getRequestText() const override { return requestText_; }
    // The opcode number: the "executescript" state runs for its own number only.
    int getResultValue() const override { return opcode_; }

    // The disk manager's session, opened once and closed once however often they are called; 0 or its code.
    virtual int openDiskManagerSession();
    virtual int closeDiskManagerSession();

    int phase() const { return phase_; }
    // The phase after this one; the last stays.
    static int nextPhase(int phase);
    // The number of an opcode word (exactly as written), 0 for a word that names no operation.
    static int opcodeNumber(const std::string& word);
    // The opcode word of a number from 1 to kOpcodeCount.
    static const char* opcodeWord(int number);

protected:
    int initStates() override;
    void executeCurrentPhase() override;
    void moveToNextPhase() override { phase_ = nextPhase(phase_); }
    // The connectors, in load order.
    virtual std::vector<ServiceProvider*> listProviders();
    // Phase 1: makes and starts a service of every connector that offers storage management and waits until each
    // runs. One that does not within job_services' start limit fails the job with its code, told to the appliance
    // in a "storagemgmt" reply of the request's opcode.
    virtual void startServices();
    // The phase of one opcode: its state runs when its gate lets it, and hands its outcome on.
    virtual void runOpcodePhase(int number);

private:
    int32_t opcode_ = 0;
    int32_t phase_ = 0;
    std::string requestText_;
    LunList luns_;
    std::vector<std::string> vscsiLunIds_;
    SanPortList sanPorts_;
    std::string iscsiTarget_;
    std::string iscsiPortal_;
    std::string diskGroupName_;
    std::string targetLunId_;
    bool logoff_ = false;
    bool fetchIscsi_ = true;
    bool mountVolumes_ = false;
    bool ignoreDependencies_ = false;
    bool keepSession_ = false;
    bool diskManagerSessionOpen_ = false;
    bool renameDiskGroup_ = false;
    bool sendHeartBeat_ = false;
    // One state per opcode, in opcode order.
    std::array<std::unique_ptr<BaseAgentState>, kOpcodeCount> states_;
    Services services_;
};

// Whether the text holds a character that the shell, a path or a command line would read as more than a letter of
// a name (the blank included).
bool containsShellMetacharacters(const std::string& text);

// Makes the job dispatcher run a storage-management controller for every "storagemgmt" request. Called once at
// start-up, before the listeners open.
void registerStorageMgmtJob();

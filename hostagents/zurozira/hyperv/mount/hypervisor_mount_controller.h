#pragma once
// Runs one "hypervisor-mount" job: presents or takes away a backed-up virtual machine, passes LUNs through to a
// machine or removes them, removes a machine that SCVMM reports missing, or lists a machine's disks. The
// controller does no Hyper-V work itself: the hypervisor mount services of the connectors do, on their own threads.
// Phases, each its own event on the session's job reactor:
//
//   1 make and start the services    2 mount volumes (mount, unmount, clone)    3 add LUNs    4 remove LUNs
//   6 remove the machine    5 list the machine's disks    7 reply, close the link, end the job
//
// Only the step of the request's kind acts; the others pass. A failed step ends the job with its code, told in the
// closing reply. A job that fails once its mount step has run (the reply of a mount that did not go out included)
// first has its services take back what they mounted. No wait is unbounded: a service that does not come to run
// fails the job, and one that does not close at the end is left to its thread.
#include "hostagents/zurozira/hyperv/mount/hypervisor_mount_request.h"
#include "hostagents/zurozira/jobs/backup/records/config_file_table.h"
#include "hostagents/zurozira/services/job_service_bounds.h"
#include "hostagents/zurozira/session/base_agent_controller.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class HypervisorMountService;
class HypervisorMountState;
class JobFolder;
class ServiceProvider;

class HypervisorMountController : public BaseAgentController {
public:
    static constexpr int kPhaseStart = 0;
    static constexpr int kPhaseStartServices = 1;
    static constexpr int kPhaseMountVolumes = 2;
    static constexpr int kPhaseAddRdmLuns = 3;
    static constexpr int kPhaseRemoveRdmLuns = 4;
    static constexpr int kPhaseGetVmDisks = 5;
    static constexpr int kPhaseRemoveVm = 6;
    static constexpr int kPhaseFinish = 7;

    // The bounds every job gives its services (job_service_bounds.h).
    static constexpr int kServiceStartPollMs = job_services::kStartPollMs;
    static constexpr int kServiceStartLimitMs = job_services::kStartLimitMs;
    static constexpr int kErrorServiceNotStarted = job_services::kErrorNotStarted;
    static constexpr int kServiceClosePollMs = job_services::kClosePollMs;
    static constexpr int kServiceCloseLimitMs = job_services::kCloseLimitMs;

    using Services = std::vector<std::unique_ptr<HypervisorMountService>>;

    explicit HypervisorMountController(SessionContext& session);
    // Stops the services and frees each once it has closed (see kServiceCloseLimitMs), then closes the received
    // files and removes the job's folder (see JobFolder).
    ~HypervisorMountController() override;

    // Reads the request (parseHypervisorMountRequest) and receives the configuration files it announces; a
    // request refused is answered with an "agentError" and its code is returned, and the job does not start. The
    // contents of every announced file are read off the link either way.
    int init(const std::string& request) override;
    // A failure once the mount step has run takes back what the services mounted (HypervisorUndoMount). While the
    // link is still up (the job failed), the closing reply with the code and the collected texts; then the job and
    // its session end.
    void notifyQuit(int code) override;

    // What the states read and fill. The services hold the machine, the disks and the deleted flag while they work:
    // these live as long as the controller, which outlives every service's work.
    const Services& getServices() const { return services_; }
    HypervisorMountRequest& request() { return request_; }
    bool* deletedFlag() { return deleted_.get(); }
    // The configuration files received, by name, each open at its start.
    const ConfigFileTable& receivedFiles() const { return receivedFiles_; }
    // The job's error (warning) text followed directly by each service's.
    std::string errorText() const;
    std::string warningText() const;

    int phase() const { return phase_; }
    // The next phase of the table above; the last stays.
    static int nextPhase(int phase);
    // The checksum the appliance announces for a configuration file's content.
    static uint32_t configFileChecksum(const unsigned char* content, size_t length);

protected:
    int initStates() override;
    void executeCurrentPhase() override;
    void moveToNextPhase() override { phase_ = nextPhase(phase_); }
    // The connectors, in load order.
    virtual std::vector<ServiceProvider*> listProviders();
    virtual void startServices();
    // Runs the state when the request's kind is its own, and hands its outcome on.
    void runState(HypervisorMountState& state, const char* enteringLine);
    // The reply, then the link closes and the job ends.
    virtual void finishProcessing();

private:
    // Receives the announced files one by one into the job's folder; the first that fails ends the reception,
    // but not the job, and the contents of the rest are read and dropped. clean and getvmdisks take no file.
    void receiveConfigFiles();

    int phase_ = kPhaseStart;
    HypervisorMountRequest request_;
    // Set by a service that removed the machine.
    std::unique_ptr<bool> deleted_ = std::make_unique<bool>(false);
    ConfigFileTable receivedFiles_;
    std::unique_ptr<JobFolder> jobFolder_;
    Services services_;
    std::unique_ptr<HypervisorMountState> mountVolumes_;
    std::unique_ptr<HypervisorMountState> addRdmLuns_;
    std::unique_ptr<HypervisorMountState> removeRdmLuns_;
    std::unique_ptr<HypervisorMountState> removeVm_;
    std::unique_ptr<HypervisorMountState> getVmDisks_;
    std::unique_ptr<HypervisorMountState> undoMount_;
};

// Makes the job dispatcher run a hypervisor mount controller for every "hypervisor-mount" request. Called once at
// start-up, before the listeners open.
void registerHypervisorMountJob();

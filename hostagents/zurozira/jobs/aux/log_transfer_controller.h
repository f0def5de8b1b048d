#pragma once
// Runs one log transfer on one appliance session ("logtransfer-start"): starts the connectors' log-gathering
// services, then its one state gathers the agent's diagnostic files and streams them to the appliance, and when
// every file has been answered the agent itself takes the link offline and ends the session.
//
//   1 start a log-gathering service per connector    2 gather and transfer    3 end the job
//
// A failing state ends the job at once with its code; there is no cleanup and no retry.
#include "hostagents/zurozira/session/base_agent_controller.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class GatherAndTransferLogs;
class GatherAppLogsService;
class LogCollector;
class ServiceProvider;

class LogTransferController : public BaseAgentController {
public:
    static constexpr int kPhaseStart = 0;
    static constexpr int kPhaseStartServices = 1;
    static constexpr int kPhaseTransfer = 2;
    static constexpr int kPhaseEnd = 3;

    static constexpr int kErrorInvalidXml = 5001;
    // A service thread that never comes to run would hold the session thread for ever: phase 1 gives each this
    // long and then fails the job.
    static constexpr int kServiceStartPollMs = 10;
    static constexpr int kServiceStartLimitMs = 60 * 1000;
    static constexpr int kErrorServiceNotStarted = 5042;
    // At the end every service is asked to stop and given this long to close; one still busy then is logged and
    // left alive rather than freed under its thread.
    static constexpr int kServiceClosePollMs = 2000;
    static constexpr int kServiceClosePollLimitMs = 10 * 60 * 1000;

    using Services = std::vector<std::unique_ptr<GatherAppLogsService>>;

    explicit LogTransferController(SessionContext& session);
    // Frees the state, then stops the services and frees each once it has closed.
    ~LogTransferController() override;

    // Reads the request; a text without an XML element is answered with an "agentError" 5001 and the job does
    // not start. Otherwise the state is made; 0.
    int init(const std::string& request) override;
    // 5001 for a text without an element; otherwise reads the options (bad values count as 0 or false); 0.
    int parseLogTransferRequest(const std::string& request);

    const Services& getServices() const { return services_; }
    bool getSyslog() const { return syslog_; }
    bool getApplog() const { return applog_; }
    bool getNonBlocking() const { return nonblocking_; }
    bool getCore() const { return core_; }
    int32_t getAllAgentLogs() const { return allagentlogs_; }
    int32_t getMaxAgentLogs() const { return maxagentlogs_; }
    int32_t getMaxFileStreams() const { return maxfilestreams_; }
    uint64_t getStartDate() const { return startdate_; }
    uint64_t getEndDate() const { return enddate_; }
    // The transfer state, once made (init).
    GatherAndTransferLogs* getState() { return state_.get(); }

    // What finds and makes the files to send: the installation's folders here.
    virtual std::unique_ptr<LogCollector> makeLogCollector();

    int phase() const { return phase_; }
    // 0 gives 1, 1 gives 2, any other the end.
    static int nextPhase(int phase);

protected:
    int initStates() override;
    void executeCurrentPhase() override;
    void moveToNextPhase() override;
    // The connectors, in load order.
    virtual std::vector<ServiceProvider*> listProviders();

    void startGatherAppLogsServices();
    void transferLogs();
    void endJob();

private:
    int phase_ = kPhaseStart;
    Services services_;
    std::unique_ptr<GatherAndTransferLogs> state_;
    bool syslog_ = false;
    bool applog_ = false;
    bool nonblocking_ = false;
    bool core_ = false;
    int32_t allagentlogs_ = 0;
    int32_t maxagentlogs_ = 1;
    int32_t maxfilestreams_ = 1;
    uint64_t startdate_ = 0;
    uint64_t enddate_ = 0;
};

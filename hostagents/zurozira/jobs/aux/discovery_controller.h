#pragma once
// Runs one discover job on one appliance session: the host, the agents installed on it and every application that
// the connectors' discovery services find, in one "discover" reply. Phases, each its own event on the session's
// job reactor:
//
//   1 start a discovery service per connector     4 applications (AppDiscoverer)
//   2 the host (PlatformDiscoverer)                5 the reply (DiscMetadataSynthesizer)
//   3 the agents (AgentDiscoverer)                 6 send the reply, end the job
//
// A failing state ends the job at once with the failed "discover" reply; nothing found is sent then.
//
// The restore job builds one without a session (the default constructor) and runs the platform, agent and reply
// states on it itself: those three states never touch the session.
#include "hostagents/zurozira/session/base_agent_controller.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class AgentDiscoverer;
class AppDiscoverer;
class DiscMetadataSynthesizer;
class DiscoveryService;
class ManagedEntity;
class PlatformDiscoverer;
class ServiceProvider;

// The request's level, handed unchanged to the connectors as their depth.
enum DiscoveryLevel : int {
    kDiscoveryLevelWide = 0,
    kDiscoveryLevelDeep = 1,
    kDiscoveryLevelAuthenticate = 2,
    kDiscoveryLevelAppVols = 3,
};

class DiscoveryController : public BaseAgentController {
public:
    static constexpr int kPhaseStart = 0;
    static constexpr int kPhaseStartServices = 1;
    static constexpr int kPhasePlatform = 2;
    static constexpr int kPhaseAgents = 3;
    static constexpr int kPhaseApplications = 4;
    static constexpr int kPhaseSynthesize = 5;
    static constexpr int kPhaseSend = 6;

    // Request errors, answered with an "agentError".
    static constexpr int kErrorInvalidXml = 5001;
    static constexpr int kErrorMissingLevel = 5003;
    static constexpr int kErrorUnknownLevel = 5004;
    // The connectors' code for "my own message explains it": the reply carries the connector's text instead of
    // the error table's.
    static constexpr int kErrorHostSpecificMessage = 5999;

    // A service thread that never comes to run would hold the session thread for ever: phase 1 gives each this
    // long and then fails the job with kErrorServiceNotStarted.
    static constexpr int kServiceStartPollMs = 10;
    static constexpr int kServiceStartLimitMs = 60 * 1000;
    static constexpr int kErrorServiceNotStarted = 5042;
    // At the end every service is asked to stop and given this long to close; one still busy then (its thread in
    // a connector call that does not return) is logged and left alive rather than freed under its thread.
    static constexpr int kServiceClosePollMs = 2000;
    static constexpr int kServiceCloseLimitMs = 10 * 60 * 1000;

    using Services = std::vector<std::unique_ptr<DiscoveryService>>;
    using Entities = std::vector<std::shared_ptr<ManagedEntity>>;

    explicit DiscoveryController(SessionContext& session);
    // No session, no services, no states: level wide, application discovery on.
    DiscoveryController();
    // Frees the states, then stops the services and frees each once it has closed (see kServiceCloseLimitMs).
    ~DiscoveryController() override;

    // Reads the request (processInput); a failure is logged, answered with an "agentError" and returned, and the
    // job does not start. Otherwise the states are made; 0.
    int init(const std::string& request) override;
    // With a code other than 0 the failed "discover" reply goes out first. Then the job ends, once.
    void notifyQuit(int code) override;

    void addEntity(std::shared_ptr<ManagedEntity> entity);
    bool isAppDiscoveryDisabled() const { return !appDiscovery_; }
    DiscoveryLevel getLevel() const { return level_; }
    const Services& getServices() const { return services_; }
    const Entities& getEntities() const { return entities_; }
    std::string getRequest() const { return request_; }
    void setDiscoveryResponse(const std::string& text) { response_ = text; }
    std::string getDiscoveryResponse() const { return response_; }
    // The job's error (warning) text followed directly by each service's, in service order.
    std::string collectErrorMessages() const;
    std::string collectWarningMessages() const;
    // The first service's own message (its discovery text) that is not empty; empty when none has one.
    std::string getHostSpecificMessage() const;

    int phase() const { return phase_; }
    // Phases 0 to 4 are followed by the next one, any other by the last.
    static int nextPhase(int phase);
    // The reply's word for a level: "wide", "deep", "appvols", and "authenticate" for any other code.
    static const char* levelText(int level);

protected:
    // Reads level and appdiscovery of the request and keeps its text; 0 or a request error.
    virtual int processInput(const std::string& request);
    int initStates() override;
    void executeCurrentPhase() override;
    void moveToNextPhase() override;
    // The connectors, in load order.
    virtual std::vector<ServiceProvider*> listProviders();

    void startServices();
    void discoverPlatform();
    void discoverAgents();
    void discoverApplications();
    void synthesizeMetadata();
    void sendResponse();

private:
    // Phase 1's end: every service's thread runs, or kErrorServiceNotStarted.
    int waitForServicesRunning();
    void stopServices();
    // The plain send of one reply, taking the link offline when it fails; its result (-1 without a messenger).
    int sendReply(const std::string& text);

    bool appDiscovery_ = true;
    DiscoveryLevel level_ = kDiscoveryLevelWide;
    int phase_ = kPhaseStart;
    std::unique_ptr<PlatformDiscoverer> platformDiscoverer_;
    std::unique_ptr<AgentDiscoverer> agentDiscoverer_;
    std::unique_ptr<AppDiscoverer> appDiscoverer_;
    std::unique_ptr<DiscMetadataSynthesizer> synthesizer_;
    Entities entities_;
    Services services_;
    std::string request_;
    std::string response_;
};

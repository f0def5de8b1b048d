#pragma once
// Turns the first request of a session into a job. Waits for the request (giving up the session when none comes
// in time), logs it with its secrets masked, parses it and maps its root either to a job controller, which it makes,
// initialises and starts, or to a request answered at once. Before a job starts, an older job of the same
// application from the same appliance is stopped. A session serves one request: after it the dispatcher stops
// observing the messenger.
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/session/messenger_event_observer.h"

#include <memory>
#include <string>

class BaseController;
class SessionContext;
class TimeMessenger;
class XmlCommand;

class JobDispatcher : public MessengerEventObserver {
public:
    // Results of parseRequest besides 0.
    static constexpr int kErrorInvalidXml = 5001;
    static constexpr int kErrorUnknownCommand = 5002;

    // Passes of the stop of an older job, one second apart.
    static constexpr int kOlderJobStopPasses = 300;
    static constexpr int64_t kOlderJobPassMs = 1000;

    // Actions of the dispatch table (getJobType).
    enum Action {
        kUnknown = 0,
        kDiscover = 1,
        kBackupStart = 2,
        kRestoreInit = 3,
        kLogTruncateStart = 4,
        kStorageMgmt = 5,
        kLogTransferStart = 6,
        kClusterNodeValidate = 7,
        kClusterMgmt = 8,
        kUploadStart = 9,
        kReconnectStart = 10,
        kHelloConnector = 11,
        kHypervisorMount = 12,
        kJobCancel = 13,
        kRemoteCallStart = 14,
        kCbt = 15,
        kPreflight = 16,
        kPackageMgmt = 17,
        kCatalogFileScan = 18,
        kConnectorConfiguration = 19,
    };

    // Observes the session's messenger and starts the request timer, when the session has a messenger.
    explicit JobDispatcher(SessionContext& session);
    ~JobDispatcher() override;
    JobDispatcher(const JobDispatcher&) = delete;
    JobDispatcher& operator=(const JobDispatcher&) = delete;

    void onInput(Messenger& messenger, const std::string& text, uint32_t code, uint32_t type) override;
    void onClose(Messenger& messenger) override;
    void onTimeout(Messenger& messenger, const void* argument) override;
    bool acceptsEmptyMessage() override { return false; }

    // Handles the one request of the session; the result of parseRequest.
    virtual int processCommand(Messenger& messenger, const std::string& text, uint32_t code, uint32_t type);
    // 0 (answered, or a controller made), kErrorInvalidXml (empty or unparsable text), kErrorUnknownCommand (a root
    // the table does not hold, or one whose job this agent does not carry).
    virtual int parseRequest(const std::string& text, std::string& jobName);
    // parseRequest on a request parsed already (the text is what the handlers that read it again are given).
    int dispatchRequest(XmlCommand& request, const std::string& text, std::string& jobName);
    // Longest host id taken from a request.
    static constexpr size_t kMaxHostIdLength = 256;
    virtual int initController(const std::string& text);
    virtual int startController();
    // The action of the request's root (exact, case-sensitive comparison); kUnknown for any other name.
    virtual int getJobType(const XmlCommand& request);

    // Requests answered at once.
    virtual int processReconnectRequest(const std::string& text, SessionContext*& oldSession);
    virtual int processHelloRequest();
    virtual int handleReconnect(const std::string& text);
    virtual int processCancelRequest(const std::string& text);
    virtual int processRemoteCallRequest(const std::string& text);
    virtual int processCatalogFileScanRequest(const std::string& text);
    virtual int processUninstallRequest(XmlCommand& request);
    virtual int processConnectorConfigurationRequest(std::string text);
    virtual int connConfigOperations(const std::string& text);
    virtual int sendResponse(int code);

    virtual void onRequestTimeout(Messenger& messenger, const void* argument);

    // Marks an older job of this session's application and appliance ended and cancelled, and waits (a pass a
    // second) until its session is gone. The caller holds the session-list lock throughout, and enters its own
    // session before it lets go: of two jobs of one application starting at once, the second to get the lock
    // finds the first entered and stops it. A stopped session lets go of its messenger first and leaves the list
    // only once the lock is free: the stop is over when no session of the application has its messenger any more.
    // True when there was none or it went; false when one was still there after the last pass. oldJobName gets the
    // older job's name.
    bool stopOlderJob(const std::string& newJobName, std::string& oldJobName);
    // For a job that refuses to run beside another of its application (whichever appliance started it): enters
    // this session in the session list unless a live job of the same application is there. False, and the older
    // job's name, when one is.
    bool enterAsOnlyJob(std::string& oldJobName);

    SessionContext& session() { return session_; }
    BaseController* controller() { return controller_.get(); }
    TimeMessenger* requestTimer() { return requestTimer_.get(); }
    ConfigListing& parameters() { return parameters_; }

protected:
    // Lets go of the controller made for an earlier request, if any.
    void releaseController();
    // Stops observing the session's messenger.
    void leaveMessenger();
    // An error report on the session's messenger (the report's result).
    int sendErrorReport(int code, const std::string& text);

    SessionContext& session_;
    std::unique_ptr<TimeMessenger> requestTimer_;
    std::unique_ptr<BaseController> controller_;
    ConfigListing parameters_;
    // Why a configuration change failed, for the reply's message beside the code's own text (empty when the code
    // says it all).
    std::string configFailure_;
};

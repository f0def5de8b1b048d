#pragma once
// The one state of the log transfer job: gathers the files to send (LogCollector, and the connectors' application
// logs), gives each a random UUID, offers them to the appliance in UUID order with "filetransfer-start" (at most
// maxfilestreams offers unanswered), sends a file as one chunk when the appliance answers BEGIN, and closes the
// transfer with "logtransfer-finish" once every file has had its END or SKIP.
//
// Everything runs on the session thread; a file is streamed from its open handle, never read into memory.
#include "hostagents/zurozira/jobs/aux/log_collector.h"
#include "hostagents/zurozira/session/base_agent_state.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class LogTransferController;

struct LogFileEntry {
    static constexpr int kGathered = 0;
    static constexpr int kOffered = 1;
    static constexpr int kSending = 2;
    static constexpr int kFinished = 3;

    std::string uuid;
    std::string path;  // Windows path on this host
    uint64_t size = 0; // at gathering time
    std::string type;  // "Applog", "AgentLog", "Syslog" or "Core"
    int state = kGathered;
    bool removeAfterSend = false; // a temporary copy made for the transfer
};

class GatherAndTransferLogs : public BaseAgentState {
public:
    static constexpr int kErrorWrongElement = 1;
    static constexpr int kErrorMissingUuid = 2;
    static constexpr int kErrorMissingAction = 3;
    static constexpr int kErrorInvalidUuid = 5064;
    static constexpr int kErrorWrongState = 5066;

    using FileTable = std::map<std::string, LogFileEntry>;

    GatherAndTransferLogs(LogTransferController& controller, std::unique_ptr<LogCollector> collector);
    ~GatherAndTransferLogs() override;

    ExecutionResult newResult() override;
    // Gathers and makes the first offers: an unset result leaves the controller waiting for the answers; with
    // nothing to send the transfer is finished at once.
    ExecutionResult execute() override;

    void onInput(Messenger& messenger, const std::string& text, uint32_t code, uint32_t type) override;
    void onSessionClosed(Messenger& messenger) override;

    const FileTable& files() const { return files_; }
    int inFlight() const { return inFlight_; }
    bool isTransferComplete() const;

protected:
    // The connectors' application logs, as temporary copies.
    virtual void gatherApplicationLogs();
    void addEntry(const std::string& path, const char* type, bool removeAfterSend, const char* foundText);

    int sendFileTransferStart(const std::string& uuid);
    int startNextFileTransfers();
    int sendFileContents(const std::string& uuid);
    int sendLogTransferFinish(int code);

private:
    LogTransferController& transferController();
    int sendText(const std::string& text, bool logAsInfo);
    // The limit of unanswered offers: maxfilestreams, at least 1.
    int offerLimit();
    // The transfer is over (finish sent, result handed in) or goes on, after an answer that left `code`.
    void reportAfterAnswer(int code);

    std::unique_ptr<LogCollector> collector_;
    FileTable files_;
    int inFlight_ = 0;
    std::set<std::string> usedNames_;
};

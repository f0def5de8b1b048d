#pragma once
// The queued calls of the file-level restore service, one per kind of entry operation: each holds the service
// (which outlives it) and runs the matching work on the service thread.
#include "hostagents/zurozira/flr/flr_service.h"
#include "hostagents/zurozira/flr/restore_file_browse_command_handler.h"
#include "hostagents/zurozira/services/service_method_request.h"

#include <memory>

class XmlCommand;

class InitializeFileLevelRestore_MO : public ServiceMethodRequest {
public:
    InitializeFileLevelRestore_MO(FLRService& service, const ACE_Future<ExecutionContext>& started)
        : ServiceMethodRequest(started), service_(service)
    {}

protected:
    int run(ExecutionResult&) override { return service_.initializeFileLevelRestore_Impl(); }

private:
    FLRService& service_;
};

class InitializeFileRecovery_MO : public ServiceMethodRequest {
public:
    InitializeFileRecovery_MO(FLRService& service, const ACE_Future<ExecutionContext>& started)
        : ServiceMethodRequest(started), service_(service)
    {}

protected:
    int run(ExecutionResult&) override { return service_.initializeFileRecovery_Impl(); }

private:
    FLRService& service_;
};

// Owns the command's handler and its parsed command (null for an empty text).
class RestoreFileBrowseCommandHandler_MO : public ServiceMethodRequest {
public:
    RestoreFileBrowseCommandHandler_MO(FLRService& service, const ACE_Future<ExecutionContext>& started,
                                       std::unique_ptr<RestoreFileBrowseCommandHandler> handler,
                                       std::unique_ptr<XmlCommand> command);
    ~RestoreFileBrowseCommandHandler_MO() override;

protected:
    int run(ExecutionResult& result) override;

private:
    FLRService& service_;
    std::unique_ptr<RestoreFileBrowseCommandHandler> handler_;
    std::unique_ptr<XmlCommand> command_;
};

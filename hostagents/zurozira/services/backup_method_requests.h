#pragma once
// The queued calls of the backup service, one per entry point: each holds the service and the call's arguments
// and runs the step or steps on the service thread.
#include "hostagents/zurozira/services/backup_service.h"
#include "hostagents/zurozira/services/service_method_request.h"

class BackupMethodRequest : public ServiceMethodRequest {
public:
    BackupMethodRequest(BackupService& service, const BackupService::Started& started)
        : ServiceMethodRequest(started), service_(service)
    {}

protected:
    BackupService& service_;
};

class AddAppsForSnapshot_MO : public BackupMethodRequest {
public:
    AddAppsForSnapshot_MO(BackupService& service, const BackupService::Started& started, BackupService::Items& items,
                          BackupService::VirtualDisks& virtualDisks)
        : BackupMethodRequest(service, started), items_(items), virtualDisks_(virtualDisks)
    {}

protected:
    int run(ExecutionResult& result) override;

private:
    BackupService::Items& items_;
    BackupService::VirtualDisks& virtualDisks_;
};

class IdentifyBackupTargets_MO : public BackupMethodRequest {
public:
    IdentifyBackupTargets_MO(BackupService& service, const BackupService::Started& started, ConfigFileTable targets)
        : BackupMethodRequest(service, started), targets_(std::move(targets))
    {}

protected:
    int run(ExecutionResult& result) override;

private:
    ConfigFileTable targets_;
};

// Freezes the applications, then the file systems; each success sets its frozen flag.
class FreezeApplications_MO : public BackupMethodRequest {
public:
    using BackupMethodRequest::BackupMethodRequest;

protected:
    int run(ExecutionResult& result) override;
};

// Unfreezes the file systems, then the applications; each success clears its frozen flag, a failure keeps both.
class UnfreezeApplications_MO : public BackupMethodRequest {
public:
    using BackupMethodRequest::BackupMethodRequest;

protected:
    int run(ExecutionResult& result) override;
};

// Thaws what the freeze left frozen (its codes are not used), then runs the clean-up step.
class CleanupPostSnapshot_MO : public BackupMethodRequest {
public:
    CleanupPostSnapshot_MO(BackupService& service, const BackupService::Started& started, int32_t afterFailure)
        : BackupMethodRequest(service, started), afterFailure_(afterFailure)
    {}

protected:
    int run(ExecutionResult& result) override;

private:
    int32_t afterFailure_;
};

class GetBackupConfigFiles_MO : public BackupMethodRequest {
public:
    GetBackupConfigFiles_MO(BackupService& service, const BackupService::Started& started, ConfigFileTable& files)
        : BackupMethodRequest(service, started), files_(files)
    {}

protected:
    int run(ExecutionResult& result) override;

private:
    ConfigFileTable& files_;
};

// The requests that run one step without arguments.
class PrepareStagingVolumes_MO : public BackupMethodRequest {
public:
    using BackupMethodRequest::BackupMethodRequest;

protected:
    int run(ExecutionResult& result) override;
};

class PrepareApplications_MO : public BackupMethodRequest {
public:
    using BackupMethodRequest::BackupMethodRequest;

protected:
    int run(ExecutionResult& result) override;
};

class PreFreezeApplications_MO : public BackupMethodRequest {
public:
    using BackupMethodRequest::BackupMethodRequest;

protected:
    int run(ExecutionResult& result) override;
};

class PostFreezeApplications_MO : public BackupMethodRequest {
public:
    using BackupMethodRequest::BackupMethodRequest;

protected:
    int run(ExecutionResult& result) override;
};

class DoSnapshot_MO : public BackupMethodRequest {
public:
    using BackupMethodRequest::BackupMethodRequest;

protected:
    int run(ExecutionResult& result) override;
};

class SyncStagingVolumes_MO : public BackupMethodRequest {
public:
    using BackupMethodRequest::BackupMethodRequest;

protected:
    int run(ExecutionResult& result) override;
};

class ExportStagingVolumes_MO : public BackupMethodRequest {
public:
    using BackupMethodRequest::BackupMethodRequest;

protected:
    int run(ExecutionResult& result) override;
};

class PostSendAppMetadata_MO : public BackupMethodRequest {
public:
    using BackupMethodRequest::BackupMethodRequest;

protected:
    int run(ExecutionResult& result) override;
};

/*
 * Turns a call into an object that can wait in the restore service's queue. An entry operation
 * builds the request from the service, the caller's future and its own arguments; since run()
 * receives nothing but the result, those arguments have to travel as members. Plain inputs are
 * held by value, so the caller may change or drop its own afterwards, while objects meant to be
 * filled for the caller are held by reference. Requests without arguments inherit the constructor
 * of the common base.
 */
#pragma once
// The queued calls of the restore service, one per entry operation: each holds the service and what its entry
// operation copied, and runs the matching step on the service thread.
#include "hostagents/zurozira/services/restore_service.h"
#include "hostagents/zurozira/services/service_method_request.h"

#include <map>
#include <string>
#include <vector>

// A request whose step takes nothing but the result.
class RestoreStepRequest : public ServiceMethodRequest {
public:
    // The future goes on to the base class and the service stays here, so a derived request stores
    // nothing but its own arguments.
    RestoreStepRequest(RestoreService& service, const ACE_Future<ExecutionContext>& started)
        : ServiceMethodRequest(started), service_(service)
    {}

protected:
    // The way for run() in a derived request to reach the service, since service_ is private.
    RestoreService& service() { return service_; }

private:
    // Not owned: the service must outlive the request, which may still be waiting in the queue
    // after the entry operation has returned.
    RestoreService& service_;
};

// The inherited constructor lets the service create it from itself and the future alone. The step
// behind it is pure virtual in RestoreService, so what happens depends on the derived service.
class PrepareApplicationsForRestore_MO : public RestoreStepRequest {
public:
    using RestoreStepRequest::RestoreStepRequest;

protected:
    int run(ExecutionResult& result) override;
};

class ProcessApplicationsPostRestore_MO : public RestoreStepRequest {
public:
    using RestoreStepRequest::RestoreStepRequest;

protected:
    int run(ExecutionResult& result) override;
};

// What the following mount needs is kept in the service, not in this request, which is gone by
// then.
class UnmountLiveVolumes_MO : public RestoreStepRequest {
public:
    using RestoreStepRequest::RestoreStepRequest;

protected:
    int run(ExecutionResult& result) override;
};

class ExportLiveVolumes_MO : public RestoreStepRequest {
public:
    using RestoreStepRequest::RestoreStepRequest;

protected:
    int run(ExecutionResult& result) override;
};

class ImportLiveVolumes_MO : public RestoreStepRequest {
public:
    using RestoreStepRequest::RestoreStepRequest;

protected:
    int run(ExecutionResult& result) override;
};

class MountLiveVolumes_MO : public RestoreStepRequest {
public:
    using RestoreStepRequest::RestoreStepRequest;

protected:
    int run(ExecutionResult& result) override;
};

class SyncLiveVolumesFromStagingVolumes_MO : public RestoreStepRequest {
public:
    using RestoreStepRequest::RestoreStepRequest;

protected:
    int run(ExecutionResult& result) override;
};

// Without an override in the derived service this succeeds and restores nothing, because the
// default step just returns 0.
class RestoreApplications_MO : public RestoreStepRequest {
public:
    using RestoreStepRequest::RestoreStepRequest;

protected:
    int run(ExecutionResult& result) override;
};

class ScanMappedVolumes_MO : public RestoreStepRequest {
public:
    using RestoreStepRequest::RestoreStepRequest;

protected:
    int run(ExecutionResult& result) override;
};

class MountMappedVolumes_MO : public RestoreStepRequest {
public:
    using RestoreStepRequest::RestoreStepRequest;

protected:
    int run(ExecutionResult& result) override;
};

class UnmountMappedVolumes_MO : public RestoreStepRequest {
public:
    using RestoreStepRequest::RestoreStepRequest;

protected:
    int run(ExecutionResult& result) override;
};

class UnmountMappedApplications_MO : public RestoreStepRequest {
public:
    using RestoreStepRequest::RestoreStepRequest;

protected:
    int run(ExecutionResult& result) override;
};

class PrepareApplicationsForMount_MO : public RestoreStepRequest {
public:
    PrepareApplicationsForMount_MO(RestoreService& service, const ACE_Future<ExecutionContext>& started,
                                   const std::string& applications, const ObjectMappings& mappings,
                                   const RestoreService::OpenFiles& files)
        : RestoreStepRequest(service, started), applications_(applications), mappings_(mappings), files_(files)
    {}

protected:
    int run(ExecutionResult& result) override;

private:
    std::string applications_;
    ObjectMappings mappings_;
    // Copying the map copies shared_ptrs, not streams: a read by the step moves the position in
    // the same stream the caller holds.
    RestoreService::OpenFiles files_;
};

class InitializeRestoreTargets_MO : public RestoreStepRequest {
public:
    InitializeRestoreTargets_MO(RestoreService& service, const ACE_Future<ExecutionContext>& started,
                                const std::string& applications, const RestoreService::VolumeSetList& volumeSets,
                                const ObjectMappings& mappings, const RestoreService::OpenFiles& files)
        : RestoreStepRequest(service, started), applications_(applications), volumeSets_(volumeSets),
          mappings_(mappings), files_(files)
    {}

protected:
    int run(ExecutionResult& result) override;

private:
    std::string applications_;
    // The list is a copy but its elements are shared: sets the caller adds or removes later don't
    // show here, while a change inside a set is seen by both.
    RestoreService::VolumeSetList volumeSets_;
    ObjectMappings mappings_;
    RestoreService::OpenFiles files_;
};

// The step reads the mount-replace-restore flag and the mounted-application map from the service when it runs.
class MountMappedApplications_MO : public RestoreStepRequest {
public:
    MountMappedApplications_MO(RestoreService& service, const ACE_Future<ExecutionContext>& started,
                               const std::vector<DiskMapDetails>& diskMaps)
        : RestoreStepRequest(service, started), diskMaps_(diskMaps)
    {}

protected:
    int run(ExecutionResult& result) override;

private:
    // An own copy, so the step works with the disk maps as they were when the request was queued,
    // even if the caller's list changes meanwhile.
    std::vector<DiskMapDetails> diskMaps_;
};

// The four referenced objects belong to the caller, who keeps them alive until the step's result arrives.
class GetFsMetadataFromMappedLuns_MO : public RestoreStepRequest {
public:
    GetFsMetadataFromMappedLuns_MO(RestoreService& service, const ACE_Future<ExecutionContext>& started,
                                   std::map<std::string, bool>& bootDisks, ObjectMappings& lunMappings,
                                   std::vector<std::string>& records, RestoreService::OpenFiles& openFiles,
                                   const std::vector<SanPortDetails>& applianceSanPorts,
                                   const std::vector<SanPortDetails>& hostSanPorts, const std::string& operationName)
        : RestoreStepRequest(service, started), bootDisks_(bootDisks), lunMappings_(lunMappings), records_(records),
          openFiles_(openFiles), applianceSanPorts_(applianceSanPorts), hostSanPorts_(hostSanPorts),
          operationName_(operationName)
    {}

protected:
    int run(ExecutionResult& result) override;

private:
    // Bound to the caller's objects, so what the step writes shows there directly and needs no
    // copying back.
    std::map<std::string, bool>& bootDisks_;
    ObjectMappings& lunMappings_;
    std::vector<std::string>& records_;
    RestoreService::OpenFiles& openFiles_;
    // Copied, unlike the four references above: the port lists and the name are inputs alone, and
    // the caller's own may go out of scope once the call has returned.
    std::vector<SanPortDetails> applianceSanPorts_;
    std::vector<SanPortDetails> hostSanPorts_;
    std::string operationName_;
};

class GetRestoreConfigFiles_MO : public RestoreStepRequest {
public:
    GetRestoreConfigFiles_MO(RestoreService& service, const ACE_Future<ExecutionContext>& started,
                             RestoreService::OpenFiles& files)
        : RestoreStepRequest(service, started), files_(files)
    {}

protected:
    int run(ExecutionResult& result) override;

private:
    // Refers to the caller's map, where the mount and target requests keep a copy, so that files
    // the step enters reach the caller. The map must exist until the step has finished.
    RestoreService::OpenFiles& files_;
};

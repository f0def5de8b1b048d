#pragma once
// The restore of CIFS shares: the request's volume sets whose first entity is a share are this service's, and the
// share applications of the request's document bring the accounts they were backed up with.
#include "hostagents/zurozira/das/das_restore_service.h"

class WinCifsRestoreService : public DasRestoreService {
public:
    WinCifsRestoreService(ServiceProvider* provider, SessionContext* session);
    ~WinCifsRestoreService() override;

    // Keeps the sets whose first entity is of type "CIFS" and the document's share applications that carry a
    // name, a type, a user and a key; the object mappings replace the service's. Always 0.
    int initializeRestoreTargets_Impl(ExecutionResult& result, const std::string& applications,
                                      const VolumeSetList& volumeSets, const ObjectMappings& mappings,
                                      const OpenFiles& files) override;
    // A share for an entity of type "CIFS", else none.
    std::shared_ptr<Application> createSourceApplication(const ManagedEntity& entity) override;
    // None: a mapped share image is no application to record.
    std::shared_ptr<Application> createMountedApplication(const std::string& mountedVolume,
                                                          const std::string& backedUpVolume,
                                                          const std::string& applicationType) override;
};

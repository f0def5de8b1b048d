#pragma once
// The application service of the host's system state.
// Its restore and mount work comes later; here it answers which writers it serves.
#include "hostagents/zurozira/vss/restore/app_service.h"

class SystemStateAppService : public AppService {
public:
    using AppService::AppService;

    bool supportsWriter(const std::string& writerName) override;
    // The system state is never restored in place: false when the list holds a "SystemState" application.
    bool isRestoreSupported(const ApplicationList& applications) override;
};

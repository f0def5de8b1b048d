#pragma once
// The application service of the host's file systems, each volume an application of its own.
// Its restore and mount work comes later; here it answers which writers it serves.
#include "hostagents/zurozira/vss/restore/app_service.h"

class WindowsFSAppService : public AppService {
public:
    using AppService::AppService;

    bool supportsWriter(const std::string& writerName) override;
};

#pragma once
// The application service of Exchange databases, under either of Exchange's writers.
// Its restore and mount work comes later; here it answers which writers it serves.
#include "hostagents/zurozira/vss/restore/app_service.h"

class ExchAppService : public AppService {
public:
    using AppService::AppService;

    bool supportsWriter(const std::string& writerName) override;
    std::vector<std::string> getFileListForApplications(const ApplicationList& applications, const std::string& volume,
                                                        bool resolve) override;
};

#pragma once
// The application service of SharePoint farms, under the SharePoint writer: for a backup it lists what the farms
// consist of on disk; everything else is the base's neutral answer.
#include "hostagents/zurozira/vss/restore/app_service.h"

class ShpAppService : public AppService {
public:
    using AppService::AppService;

    bool supportsWriter(const std::string& writerName) override;
    std::vector<std::string> getFileListForApplications(const ApplicationList& applications, const std::string& volume,
                                                        bool resolve) override;
};

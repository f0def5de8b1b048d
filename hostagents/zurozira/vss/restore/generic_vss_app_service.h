#pragma once
// The application service of the writers that have no service of their own.
// Its restore and mount work comes later; here it answers which writers it serves.
#include "hostagents/zurozira/vss/restore/app_service.h"

class GenericVssAppService : public AppService {
public:
    using AppService::AppService;

    // A writer without a service of its own (the six known names compare exactly) that this host's requestor
    // has applications of (their friendly type compared without regard to case).
    bool supportsWriter(const std::string& writerName) override;
    // An in-place restore of such applications is refused: false as soon as one of them is in the list.
    bool isRestoreSupported(const ApplicationList& applications) override;
    std::vector<std::string> getFileListForApplications(const ApplicationList& applications, const std::string& volume,
                                                        bool resolve) override;
};

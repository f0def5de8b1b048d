#pragma once
// The application service of the writers that have no service of their own: it lists their applications' files
// for a backup and refuses an in-place restore of them.
#include "hostagents/zurozira/vss/restore/app_service.h"

class GenericVssAppService : public AppService {
public:
    using AppService::AppService;

    // A writer without a service of its own (the six known names compare exactly) that this host's requestor
    // has applications of (their friendly type compared without regard to case).
    bool supportsWriter(const std::string& writerName) override;
    // An in-place restore of such applications is refused: false as soon as one of them is in the list.
    bool isRestoreSupported(const ApplicationList& applications) override;
    // The files of the applications whose type is none of the six known names (exact, so "SystemState" and a
    // known name in another case are listed too).
    std::vector<std::string> getFileListForApplications(const ApplicationList& applications, const std::string& volume,
                                                        bool resolve) override;
};

#include "hostagents/zurozira/vss/restore/system_state_app_service.h"

#include "hostagents/zurozira/model/application.h"
#include "rux/common/utils/string_utils.h"

bool SystemStateAppService::supportsWriter(const std::string& writerName) { return writerName == kSystemState; }

bool SystemStateAppService::isRestoreSupported(const ApplicationList& applications)
{
    for (const std::shared_ptr<Application>& application : applications)
        if (application && application->getType() == kSystemState)
            return false;
    return true;
}

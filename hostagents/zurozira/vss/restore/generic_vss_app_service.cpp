#include "hostagents/zurozira/vss/restore/generic_vss_app_service.h"

#include "hostagents/zurozira/vss/vss_requestor.h"
#include "rux/common/utils/string_utils.h"

bool GenericVssAppService::supportsWriter(const std::string& writerName)
{
    if (isKnownWriter(writerName))
        return false;
    VssRequestor* requestor = getRequestor();
    return requestor && requestor->hasApplication(writerName);
}

std::vector<std::string> GenericVssAppService::getFileListForApplications(const ApplicationList& applications,
                                                                          const std::string& volume, bool resolve)
{
    return fileListOf(applications, volume, resolve,
                      [](const std::string& type) { return !isKnownWriter(type, true); });
}

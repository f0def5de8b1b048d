/*
 * Handles the applications of VSS writers that isKnownWriter does not recognise: their files are
 * listed for backup, while supportsWriter makes isRestoreSupported turn down a list containing
 * one.
 */
#include "hostagents/zurozira/vss/restore/generic_vss_app_service.h"

#include "hostagents/zurozira/model/application.h"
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
    // Judges by the type alone; unlike supportsWriter it does not ask the requestor.
    return fileListOf(applications, volume, resolve,
                      [](const std::string& type) { return !isKnownWriter(type); });
}

bool GenericVssAppService::isRestoreSupported(const ApplicationList& applications)
{
    // Null entries are passed over, and an empty list counts as supported.
    for (const std::shared_ptr<Application>& application : applications)
        if (application && supportsWriter(application->getType()))
            return false;
    return true;
}

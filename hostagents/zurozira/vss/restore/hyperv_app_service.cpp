#include "hostagents/zurozira/vss/restore/hyperv_app_service.h"

#include "rux/common/utils/string_utils.h"

bool HyperVAppService::supportsWriter(const std::string& writerName)
{
    return writerName == VssWriterNames::kHyperVWriter;
}

std::vector<std::string> HyperVAppService::getFileListForApplications(const ApplicationList& applications,
                                                                      const std::string& volume, bool resolve)
{
    return fileListOf(applications, volume, resolve,
                      [](const std::string& type) { return equalsNoCase(type, VssWriterNames::kHyperVWriter); });
}

/*
 * Takes the SharePoint writer by its exact name, and lists files through the base's fileListOf,
 * whose filter here accepts an application whose type is that name in any case.
 */
#include "hostagents/zurozira/vss/restore/shp_app_service.h"

#include "rux/common/utils/string_utils.h"

bool ShpAppService::supportsWriter(const std::string& writerName)
{
    return writerName == VssWriterNames::kSharePointWriter;
}

std::vector<std::string> ShpAppService::getFileListForApplications(const ApplicationList& applications,
                                                                   const std::string& volume, bool resolve)
{
    return fileListOf(applications, volume, resolve,
                      [](const std::string& type) { return equalsNoCase(type, VssWriterNames::kSharePointWriter); });
}

#include "hostagents/zurozira/vss/restore/exch_app_service.h"

#include "rux/common/utils/string_utils.h"

bool ExchAppService::supportsWriter(const std::string& writerName)
{
    return writerName == VssWriterNames::kExchangeWriter || writerName == VssWriterNames::kExchangeReplicaWriter;
}

std::vector<std::string> ExchAppService::getFileListForApplications(const ApplicationList& applications,
                                                                    const std::string& volume, bool resolve)
{
    return fileListOf(applications, volume, resolve, [](const std::string& type) {
        return equalsNoCase(type, VssWriterNames::kExchangeWriter) ||
               equalsNoCase(type, VssWriterNames::kExchangeReplicaWriter);
    });
}

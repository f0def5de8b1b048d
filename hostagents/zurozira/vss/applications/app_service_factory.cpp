// The application services' factory. It lives with the requestor that asks it for services, above both the
// services of vss/restore/ and SQL Server's, which is itself one of them.
#include "hostagents/zurozira/sqlserver/sql_app_service.h"
#include "hostagents/zurozira/vss/restore/app_service.h"
#include "hostagents/zurozira/vss/restore/exch_app_service.h"
#include "hostagents/zurozira/vss/restore/generic_vss_app_service.h"
#include "hostagents/zurozira/vss/restore/hyperv_app_service.h"
#include "hostagents/zurozira/vss/restore/shp_app_service.h"
#include "hostagents/zurozira/vss/restore/system_state_app_service.h"
#include "hostagents/zurozira/vss/restore/windows_fs_app_service.h"

std::shared_ptr<AppService> AppService::create(const std::string& writerName, VssRequestor* requestor)
{
    if (writerName == VssWriterNames::kSqlServerWriter)
        return createSQLAppService(requestor, nullptr);
    if (writerName == VssWriterNames::kExchangeWriter || writerName == VssWriterNames::kExchangeReplicaWriter)
        return std::make_shared<ExchAppService>(requestor, nullptr);
    if (writerName == VssWriterNames::kHyperVWriter)
        return std::make_shared<HyperVAppService>(requestor, nullptr);
    if (writerName == VssWriterNames::kSharePointWriter)
        return std::make_shared<ShpAppService>(requestor, nullptr);
    if (writerName == kFileSystem)
        return std::make_shared<WindowsFSAppService>(requestor, nullptr);
    if (writerName == kSystemState)
        return std::make_shared<SystemStateAppService>(requestor, nullptr);
    return std::make_shared<GenericVssAppService>(requestor, nullptr);
}

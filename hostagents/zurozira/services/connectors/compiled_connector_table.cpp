#include "hostagents/zurozira/services/connectors/compiled_connector_table.h"

#include "hostagents/zurozira/das/das_service_provider.h"
#include "hostagents/zurozira/services/compiled_connectors.h"
#include "hostagents/zurozira/services/connectors/vss_service_provider.h"
#include "hostagents/zurozira/services/generic_service_provider.h"
#include "hostagents/zurozira/oracle/oracle_service_provider.h"
#include "hostagents/zurozira/storagemgmt/storage_mgmt_service_provider.h"
#include "hostagents/zurozira/virtualization/hypervisor_mount_service_provider.h"
#include "hostagents/zurozira/virtualization/rct_service_provider.h"

#include <ace/Service_Config.h>

namespace {

void deleteProvider(void* object) { delete static_cast<ACE_Service_Object*>(object); }

template <typename Provider>
ACE_Service_Object* makeProvider(ACE_Service_Object_Exterminator* deleter)
{
    if (deleter)
        *deleter = &deleteProvider;
    return new Provider;
}

// The repository deletes both the connector and its service record.
constexpr unsigned kDeleteObjectAndRecord = ACE_Service_Type::DELETE_THIS | ACE_Service_Type::DELETE_OBJ;

ACE_Static_Svc_Descriptor descriptors[] = {
    {"OracleProvider", ACE_Service_Type::SERVICE_OBJECT, &makeProvider<OracleServiceProvider>, kDeleteObjectAndRecord,
     1},
    {"VSSProvider", ACE_Service_Type::SERVICE_OBJECT, &makeProvider<VssServiceProvider>, kDeleteObjectAndRecord, 1},
    {"RctProvider", ACE_Service_Type::SERVICE_OBJECT, &makeProvider<RctServiceProvider>, kDeleteObjectAndRecord, 1},
    {"DASProvider", ACE_Service_Type::SERVICE_OBJECT, &makeProvider<DasServiceProvider>, kDeleteObjectAndRecord, 1},
    {"GenericProvider", ACE_Service_Type::SERVICE_OBJECT, &makeProvider<GenericServiceProvider>, kDeleteObjectAndRecord,
     1},
    {"HypervisorMountProvider", ACE_Service_Type::SERVICE_OBJECT, &makeProvider<HypervisorMountServiceProvider>,
     kDeleteObjectAndRecord, 1},
    {"StorageMgmtProvider", ACE_Service_Type::SERVICE_OBJECT, &makeProvider<StorageMgmtServiceProvider>,
     kDeleteObjectAndRecord, 1},
};

} // namespace

void installCompiledConnectors() { setCompiledConnectors(descriptors, std::size(descriptors)); }

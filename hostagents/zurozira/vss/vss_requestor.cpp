#include "hostagents/zurozira/vss/vss_requestor.h"

#include "hostagents/platform/registry.h"
#include "hostagents/zurozira/core/error_names.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/platform/wide_text.h"

#include <string>

namespace {

// REGDB_E_CLASSNOTREG: the shadow-copy backup components cannot be created on this host.
constexpr int32_t kClassNotRegistered = static_cast<int32_t>(0x80040154);

} // namespace

int VssRequestor::deleteStaleSnapshotSets()
{
    platform::RegistryValueData value;
    if (platform::registry().queryValue(platform::RegistryRoot::LocalMachine, InstallationPaths::kRegistryKey,
                                        L"PersistentSnapshotSets", value) != 0)
        return 0;
    std::string sets = platform::toUtf8(platform::registryStringValue(value.data));
    if (sets.find_first_not_of(", ") == std::string::npos)
        return 0;
    LOG_ERROR("ERROR: COM function %s failed: %s\n", "CreateVssBackupComponents", vssErrorName(kClassNotRegistered));
    LOG_WARN("VssRequestor::deleteStaleSnapshotSets - snapshot sets %s were not deleted\n", sets);
    return -1;
}

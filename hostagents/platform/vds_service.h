#pragma once
// The Virtual Disk Service, as far as the agent reaches it: the service loader created through COM, LoadService,
// and the service's WaitForServiceReady and IsServiceReady. The service's state is vds/service.conf under the
// platform root ("generation=<n>", none: generation 0): each restart of the service counts one generation on, and a
// service interface loaded in an earlier generation has lost its server, so every call on it answers
// RPC_S_SERVER_UNAVAILABLE as an HRESULT, as Windows answers after the service was restarted underneath a client.
// Tests restart it with restartVdsService (a whole-program test writes the file).
#include "hostagents/platform/com.h"
#include "hostagents/platform/com_classes.h"
#include "hostagents/platform/com_values.h"

#include <functional>
#include <memory>
#include <string>

namespace platform {

// The service loader's class and the loader interface, as the agent asks for them.
constexpr char kVdsLoaderClassId[] = "{9C38ED61-D565-4728-AEEE-C80952F0ECDE}";
constexpr char kVdsLoaderInterfaceId[] = "{E0393303-90D4-4A97-AB71-E9B671EE2729}";

// HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE).
constexpr HRESULT kRpcServerUnavailable = static_cast<HRESULT>(0x800706BA);

// IVdsService, as far as the agent uses it. Fault points "IsServiceReady" and "WaitForServiceReady" (the code is
// the answer).
class VdsService {
public:
    virtual ~VdsService() = default;
    virtual HRESULT isServiceReady() = 0;
    virtual HRESULT waitForServiceReady() = 0;
};

// IVdsServiceLoader. LoadService with an empty machine name loads the local service; another machine is not
// reachable here (RPC_S_SERVER_UNAVAILABLE). Fault point "LoadService".
class VdsServiceLoader {
public:
    virtual ~VdsServiceLoader() = default;
    virtual HRESULT loadService(const std::wstring& machineName, std::shared_ptr<VdsService>& service) = 0;
};

// CoCreateInstance of the loader as a local server: REGDB_E_CLASSNOTREG for another class, E_NOINTERFACE for another
// interface. Fault point "CoCreateInstance(VdsServiceLoader)".
HRESULT createVdsServiceLoader(const std::string& classId, const std::string& interfaceId,
                               std::unique_ptr<VdsServiceLoader>& loader);

// Tests may stand their own loader in (a counting or failing one); an empty function restores the service above.
using VdsServiceLoaderFactory = std::function<HRESULT(const std::string& classId, const std::string& interfaceId,
                                                      std::unique_ptr<VdsServiceLoader>& loader)>;
void setVdsServiceLoaderFactory(VdsServiceLoaderFactory factory);
// The service of this file, for a test's factory that wraps it.
HRESULT createStandInVdsServiceLoader(const std::string& classId, const std::string& interfaceId,
                                      std::unique_ptr<VdsServiceLoader>& loader);

// Restarts the service: interfaces loaded before answer RPC_S_SERVER_UNAVAILABLE from now on. False when the
// state file cannot be written.
bool restartVdsService();

} // namespace platform

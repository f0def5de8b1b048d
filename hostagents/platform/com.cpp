#include "hostagents/platform/com.h"

#include "hostagents/platform/faults.h"

#include <mutex>

namespace platform {
namespace {

thread_local unsigned threadInitCount = 0;
thread_local uint32_t threadModel = 0;

std::mutex securityMutex;
bool securitySet = false;
uint32_t securityAuthentication = 0;
uint32_t securityImpersonation = 0;

} // namespace

HRESULT coInitializeEx(uint32_t coinit)
{
    if (auto code = injectedFault("CoInitializeEx"))
        return static_cast<HRESULT>(*code);
    uint32_t model = coinit & COINIT_APARTMENTTHREADED;
    if (threadInitCount > 0) {
        if (model != threadModel)
            return RPC_E_CHANGED_MODE;
        ++threadInitCount;
        return S_FALSE;
    }
    threadModel = model;
    threadInitCount = 1;
    return S_OK;
}

void coUninitialize()
{
    if (threadInitCount > 0)
        --threadInitCount;
}

unsigned comInitializationCount() { return threadInitCount; }

HRESULT coInitializeSecurity(int32_t, uint32_t authenticationLevel, uint32_t impersonationLevel, uint32_t)
{
    if (threadInitCount == 0)
        return CO_E_NOTINITIALIZED;
    std::lock_guard<std::mutex> lock(securityMutex);
    if (securitySet)
        return RPC_E_TOO_LATE;
    securitySet = true;
    securityAuthentication = authenticationLevel;
    securityImpersonation = impersonationLevel;
    return S_OK;
}

bool comSecurityInitialized(uint32_t* authenticationLevel, uint32_t* impersonationLevel)
{
    std::lock_guard<std::mutex> lock(securityMutex);
    if (securitySet) {
        if (authenticationLevel)
            *authenticationLevel = securityAuthentication;
        if (impersonationLevel)
            *impersonationLevel = securityImpersonation;
    }
    return securitySet;
}

} // namespace platform

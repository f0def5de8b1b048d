/*
 * Keeps COM initialisation state per thread and security settings per process, and makes random
 * GUIDs. Each thread counts its own initialisations and remembers their model, while a shared
 * atomic counts the threads that hold a multithreaded one, which lets comUsableOnThread answer for
 * threads that never initialised. Security is set once under a mutex and can be read back
 * afterwards.
 */
#include "hostagents/platform/com.h"

#include "hostagents/platform/com_apartment.h"
#include "hostagents/platform/faults.h"

#include <atomic>
#include <mutex>
#include <openssl/rand.h>

namespace platform {
namespace {

thread_local unsigned threadInitCount = 0;
// Meaningful only while threadInitCount is above 0; the next first initialisation overwrites it.
thread_local uint32_t threadModel = 0;
// Threads holding a multithreaded initialisation: while there is one, the process has its multithreaded apartment,
// and a thread that never initialised COM belongs to it implicitly.
std::atomic<unsigned> multithreadedThreads{0};

std::mutex securityMutex;
bool securitySet = false;
uint32_t securityAuthentication = 0;
uint32_t securityImpersonation = 0;

} // namespace

HRESULT coInitializeEx(uint32_t coinit)
{
    if (auto code = injectedFault("CoInitializeEx"))
        return static_cast<HRESULT>(*code);
    // Only the apartment bit selects the model; other bits in coinit are ignored.
    uint32_t model = coinit & COINIT_APARTMENTTHREADED;
    if (threadInitCount > 0) {
        if (model != threadModel)
            return RPC_E_CHANGED_MODE;
        ++threadInitCount;
        return S_FALSE;
    }
    threadModel = model;
    threadInitCount = 1;
    // Counted once per thread, not per call, to match the single decrement when the thread's count
    // returns to 0.
    if (model == COINIT_MULTITHREADED)
        ++multithreadedThreads;
    return S_OK;
}

void coUninitialize()
{
    // Testing the count first keeps an unmatched call from wrapping the unsigned counter.
    if (threadInitCount > 0 && --threadInitCount == 0 && threadModel == COINIT_MULTITHREADED)
        --multithreadedThreads;
}

unsigned comInitializationCount() { return threadInitCount; }

bool comUsableOnThread() { return threadInitCount > 0 || multithreadedThreads.load() > 0; }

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

// The outputs are left untouched when security has not been set; either pointer may be null.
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

HRESULT coCreateGuid(GUID& guid)
{
    if (auto fault = injectedFault("CoCreateGuid"))
        return static_cast<HRESULT>(*fault);
    uint8_t bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return static_cast<HRESULT>(0x80004005);
    // Byte 7 becomes the high byte of Data3, so 0xAB turned into 0x4B makes Data3 start with 4.
    bytes[7] = static_cast<uint8_t>((bytes[7] & 0x0f) | 0x40); // version 4 in the high nibble of Data3
    // Sets the top two bits to 10, the standard GUID variant, leaving Data4[0] between 0x80 and
    // 0xBF.
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
    // The first three fields are assembled low byte first, whatever the byte order of the machine.
    guid.Data1 = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                 static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    guid.Data2 = static_cast<uint16_t>(bytes[4] | bytes[5] << 8);
    guid.Data3 = static_cast<uint16_t>(bytes[6] | bytes[7] << 8);
    for (int i = 0; i < 8; ++i)
        guid.Data4[i] = bytes[8 + i];
    return 0;
}

} // namespace platform

#pragma once
// pexvane loaded as COM loads a proxy/stub library: the file the build made, opened with dlopen, its five entry
// points found by name. The build tree mirrors the source tree, so the library is found from the test program's
// own folder upwards.
#include "hostagents/platform/com_proxy_stub.h"

#include <string>

namespace platform::testing {

class PexvaneLibrary {
public:
    // Fails the test (and leaves every entry point null) when the library or an entry point is missing.
    PexvaneLibrary();
    ~PexvaneLibrary();
    PexvaneLibrary(const PexvaneLibrary&) = delete;
    PexvaneLibrary& operator=(const PexvaneLibrary&) = delete;

    bool loaded() const { return getProxyDllInfo != nullptr; }

    std::string path; // absolute
    HRESULT (*canUnloadNow)() = nullptr;
    HRESULT (*getClassObject)(const GUID& classId, const GUID& iid, void** object) = nullptr;
    HRESULT (*registerServer)() = nullptr;
    HRESULT (*unregisterServer)() = nullptr;
    void (*getProxyDllInfo)(const ProxyFileInfo* const** files, const GUID** classId) = nullptr;

private:
    void* handle_ = nullptr;
};

} // namespace platform::testing

// The registration of proxy/stub libraries under HKEY_CLASSES_ROOT, and the handles of loaded shared objects.
#include "hostagents/platform/com_proxy_stub.h"

#include "hostagents/platform/com_values.h"
#include "hostagents/platform/guid_text.h"
#include "hostagents/platform/registry.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <string>

namespace platform {

namespace {

// "{C91C3343-D641-...}": the form the runtime writes class and interface ids in.
std::wstring registeredGuidText(const GUID& guid)
{
    std::string text = guidText(guid);
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return fromUtf8(text);
}

// The absolute file of a loaded module, as GetModuleFileName gives it.
bool moduleFilePath(HMODULE module, std::string& path)
{
    Dl_info info{};
    if (!module || !dladdr(module, &info) || !info.dli_fname || info.dli_fbase != module)
        return false;
    char resolved[PATH_MAX];
    if (!realpath(info.dli_fname, resolved))
        return false;
    path = resolved;
    return true;
}

// Each interface of the files with its table entries.
template <typename Visit>
void forEachProxyInterface(const ProxyFileInfo* const* files, Visit visit)
{
    for (; files && *files; ++files)
        for (uint16_t i = 0; i < (*files)->TableSize; ++i)
            visit(*(*files)->pStubVtblList[i]->header.piid, (*files)->pNamesArray[i],
                  (*files)->pStubVtblList[i]->header.DispatchTableCount);
}

// Sets one REG_SZ value, making its key; keeps the first failure and does nothing after one.
void putClassesText(uint32_t& failure, const std::wstring& key, const std::wstring& name, const std::wstring& text)
{
    if (failure == 0)
        failure = registry().createKey(RegistryRoot::ClassesRoot, key);
    if (failure == 0)
        failure = registry().setValue(RegistryRoot::ClassesRoot, key, name, REG_SZ, registryString(text));
}

void removeClassesKey(uint32_t& failure, const std::wstring& key)
{
    uint32_t code = registry().deleteKey(RegistryRoot::ClassesRoot, key, true);
    if (failure == 0 && code != ERROR_FILE_NOT_FOUND)
        failure = code;
}

} // namespace

HRESULT NdrDllRegisterProxy(HMODULE module, const ProxyFileInfo* const* files, const GUID* factoryClassId)
{
    std::string file;
    if (!moduleFilePath(module, file))
        return E_HANDLE;
    if (!factoryClassId)
        return E_INVALIDARG;
    const std::wstring factoryClass = registeredGuidText(*factoryClassId);
    uint32_t failure = 0;
    forEachProxyInterface(files, [&](const GUID& iid, const char* name, uint32_t methods) {
        const std::wstring key = L"Interface\\" + registeredGuidText(iid);
        putClassesText(failure, key, L"", fromUtf8(name ? name : ""));
        // The runtime reads the count as the default value of a subkey; a value of that name on the interface key
        // (left by an older registration) would only mislead a reader of the registry.
        registry().deleteValue(RegistryRoot::ClassesRoot, key, L"NumMethods");
        putClassesText(failure, key + L"\\NumMethods", L"", std::to_wstring(methods));
        putClassesText(failure, key + L"\\ProxyStubClsid32", L"", factoryClass);
    });
    const std::wstring classKey = L"CLSID\\" + factoryClass;
    putClassesText(failure, classKey, L"", L"PSFactoryBuffer");
    putClassesText(failure, classKey + L"\\InprocServer32", L"", fromUtf8(file));
    putClassesText(failure, classKey + L"\\InprocServer32", L"ThreadingModel", L"Both");
    return hresultFromWin32(failure);
}

HRESULT NdrDllUnregisterProxy(HMODULE module, const ProxyFileInfo* const* files, const GUID* factoryClassId)
{
    std::string file;
    if (!moduleFilePath(module, file))
        return E_HANDLE;
    if (!factoryClassId)
        return E_INVALIDARG;
    uint32_t failure = 0;
    forEachProxyInterface(files, [&](const GUID& iid, const char*, uint32_t) {
        removeClassesKey(failure, L"Interface\\" + registeredGuidText(iid));
    });
    removeClassesKey(failure, L"CLSID\\" + registeredGuidText(*factoryClassId));
    return hresultFromWin32(failure);
}

HMODULE moduleContaining(const void* address)
{
    Dl_info info{};
    if (!address || !dladdr(address, &info))
        return nullptr;
    return info.dli_fbase;
}

} // namespace platform

/*
 * Finds the built shared library by climbing from the running program's folder, loads it and
 * resolves its entry points into function pointers. Problems are recorded as test failures rather
 * than thrown, so a test should check loaded() before calling through the pointers.
 */
#include "hostagents/platform/testing/pexvane_library.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <filesystem>

namespace platform::testing {

namespace {

// Tries hostagents/providers/libpexvane.so under each folder on the way up, stopping before the
// file system root. An unreadable link gives an empty folder and so an empty result.
std::string builtPexvanePath()
{
    std::error_code error;
    std::filesystem::path folder = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
    for (; !folder.empty() && folder != folder.root_path(); folder = folder.parent_path()) {
        std::filesystem::path candidate = folder / "hostagents" / "providers" / "libpexvane.so";
        if (std::filesystem::exists(candidate, error))
            return candidate.string();
    }
    return {};
}

template <typename Function>
void findEntryPoint(void* handle, const char* name, Function& function)
{
    function = reinterpret_cast<Function>(dlsym(handle, name));
    if (!function)
        ADD_FAILURE() << "pexvane exports no " << name;
}

} // namespace

PexvaneLibrary::PexvaneLibrary() : path(builtPexvanePath())
{
    if (path.empty()) {
        ADD_FAILURE() << "libpexvane.so is not built beside this test program";
        return;
    }
    // RTLD_NOW makes an unresolved symbol fail here instead of at a later call; RTLD_LOCAL keeps
    // the library's symbols from serving libraries loaded afterwards.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        ADD_FAILURE() << "dlopen " << path << ": " << dlerror();
        return;
    }
    findEntryPoint(handle_, "DllCanUnloadNow", canUnloadNow);
    findEntryPoint(handle_, "DllGetClassObject", getClassObject);
    findEntryPoint(handle_, "DllRegisterServer", registerServer);
    findEntryPoint(handle_, "DllUnregisterServer", unregisterServer);
    findEntryPoint(handle_, "GetProxyDllInfo", getProxyDllInfo);
    // loaded() looks at getProxyDllInfo alone, so clearing it reports the library as not loaded
    // when another entry point is missing.
    if (!canUnloadNow || !getClassObject || !registerServer || !unregisterServer)
        getProxyDllInfo = nullptr;
}

PexvaneLibrary::~PexvaneLibrary()
{
    if (handle_)
        dlclose(handle_);
}

} // namespace platform::testing

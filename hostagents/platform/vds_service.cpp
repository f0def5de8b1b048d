/*
 * Models a service that can be restarted underneath its clients, using a generation number kept in
 * a file. The loader stamps each service object with the number current at load time, and later
 * calls read the file again and compare. Creating a loader goes through a replaceable factory,
 * falling back to the one here when none is installed. One mutex guards that factory, the other
 * the read and rewrite of the number during a restart.
 */
#include "hostagents/platform/vds_service.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/platform_root.h"

#include <cstdlib>
#include <mutex>

namespace platform {

namespace {

std::mutex factoryMutex;
VdsServiceLoaderFactory installedFactory;
std::mutex stateMutex;

std::string stateFile() { return platformPath("vds/service.conf"); }

unsigned long long currentGeneration()
{
    std::string text;
    if (!readWholeFile(stateFile(), text))
        return 0;
    size_t pos = text.find("generation=");
    // The key counts only at the start of the text or of a line: "a=1\ngeneration=4" gives 4,
    // "oldgeneration=4" gives 0.
    if (pos == std::string::npos || (pos > 0 && text[pos - 1] != '\n'))
        return 0;
    // 11 is the length of "generation=". Parsing stops at the first character that is not a digit,
    // so the line end does no harm, and a missing number gives 0.
    return std::strtoull(text.c_str() + pos + 11, nullptr, 10);
}

// Reports the fault apart from its code, so an injected S_OK still ends the call, which a plain
// test for a nonzero HRESULT would miss.
bool failedByFault(const char* call, HRESULT& result)
{
    if (auto fault = injectedFault(call)) {
        result = static_cast<HRESULT>(*fault);
        return true;
    }
    return false;
}

class StandInService : public VdsService {
public:
    explicit StandInService(unsigned long long generation) : generation_(generation) {}

    HRESULT isServiceReady() override
    {
        HRESULT result = S_OK;
        if (failedByFault("IsServiceReady", result))
            return result;
        return answer();
    }
    // Does not block: the generation is compared once, and the answer is either ready or server
    // lost.
    HRESULT waitForServiceReady() override
    {
        HRESULT result = S_OK;
        if (failedByFault("WaitForServiceReady", result))
            return result;
        return answer();
    }

private:
    // The service of this generation is always ready once loaded; an older one lost its server.
    HRESULT answer() const { return currentGeneration() == generation_ ? S_OK : kRpcServerUnavailable; }

    // Fixed at load and compared for equality. An object loaded at 3 fails once the file says 4,
    // and the client has to load the service again.
    unsigned long long generation_;
};

class StandInLoader : public VdsServiceLoader {
public:
    HRESULT loadService(const std::wstring& machineName, std::shared_ptr<VdsService>& service) override
    {
        HRESULT result = S_OK;
        if (failedByFault("LoadService", result))
            return result;
        if (!machineName.empty())
            return kRpcServerUnavailable;
        service = std::make_shared<StandInService>(currentGeneration());
        return S_OK;
    }
};

} // namespace

HRESULT createStandInVdsServiceLoader(const std::string& classId, const std::string& interfaceId,
                                      std::unique_ptr<VdsServiceLoader>& loader)
{
    HRESULT result = S_OK;
    if (failedByFault("CoCreateInstance(VdsServiceLoader)", result))
        return result;
    // The ids are compared as exact text, including case and braces. The class is tested first, so
    // when both are wrong the answer is REGDB_E_CLASSNOTREG.
    if (classId != kVdsLoaderClassId)
        return REGDB_E_CLASSNOTREG;
    if (interfaceId != kVdsLoaderInterfaceId)
        return E_NOINTERFACE;
    loader = std::make_unique<StandInLoader>();
    return S_OK;
}

HRESULT createVdsServiceLoader(const std::string& classId, const std::string& interfaceId,
                               std::unique_ptr<VdsServiceLoader>& loader)
{
    VdsServiceLoaderFactory factory;
    {
        // The factory is copied under the lock and called after it is released, so it may itself
        // install another factory without deadlock, and a replacement made meanwhile does not
        // destroy the one running.
        std::lock_guard<std::mutex> lock(factoryMutex);
        factory = installedFactory;
    }
    return factory ? factory(classId, interfaceId, loader)
                   : createStandInVdsServiceLoader(classId, interfaceId, loader);
}

void setVdsServiceLoaderFactory(VdsServiceLoaderFactory factory)
{
    std::lock_guard<std::mutex> lock(factoryMutex);
    installedFactory = std::move(factory);
}

bool restartVdsService()
{
    // Keeps reading, adding and writing together, so two threads restarting at generation 3 end at
    // 5 and not both at 4. currentGeneration takes no lock itself and can be called while this one
    // is held.
    std::lock_guard<std::mutex> lock(stateMutex);
    if (makeDirectories(platformPath("vds"), 0755) != 0)
        return false;
    return writeFileAtomically(stateFile(), "generation=" + std::to_string(currentGeneration() + 1) + "\n") == 0;
}

} // namespace platform

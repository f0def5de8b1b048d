#include "hostagents/velmor/src/velmor_options.h"

#include <mutex>

namespace {
std::mutex gOptionsLock;
VelmorOptions* gOptions = nullptr;
} // namespace

VelmorOptions* VelmorOptions::instance()
{
    std::lock_guard<std::mutex> hold(gOptionsLock);
    if (!gOptions)
        gOptions = new VelmorOptions;
    return gOptions;
}

void VelmorOptions::release()
{
    std::lock_guard<std::mutex> hold(gOptionsLock);
    delete gOptions;
    gOptions = nullptr;
}

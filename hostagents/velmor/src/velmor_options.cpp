#include "hostagents/velmor/src/velmor_options.h"

namespace {
VelmorOptions* gOptions = nullptr;
}

VelmorOptions* VelmorOptions::instance()
{
    if (!gOptions)
        gOptions = new VelmorOptions;
    return gOptions;
}

void VelmorOptions::release()
{
    delete gOptions;
    gOptions = nullptr;
}

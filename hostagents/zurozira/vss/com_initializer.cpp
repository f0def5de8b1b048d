/*
 * Ties coInitializeEx to its matching coUninitialize through one flag.
 */
#include "hostagents/zurozira/vss/com_initializer.h"

#include "hostagents/platform/com.h"

ComInitializer::~ComInitializer()
{
    if (initialized_)
        uninitialize();
}

int32_t ComInitializer::initialize()
{
    if (initialized_)
        return platform::S_OK;
    platform::HRESULT hr = platform::coInitializeEx(platform::COINIT_MULTITHREADED);
    // S_FALSE means COM was already initialised on this thread; it still counts as a reference
    // that needs its own coUninitialize.
    initialized_ = hr == platform::S_OK || hr == platform::S_FALSE;
    return hr;
}

int ComInitializer::uninitialize()
{
    if (!initialized_)
        return 1;
    platform::coUninitialize();
    initialized_ = false;
    return 0;
}

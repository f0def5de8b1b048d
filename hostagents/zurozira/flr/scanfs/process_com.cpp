#include "hostagents/zurozira/flr/scanfs/process_com.h"

#include "hostagents/platform/com.h"

namespace {

// The scanner runs on one thread: the flag needs no guard.
bool processComInitialized = false;

} // namespace

void initializeProcessCom()
{
    if (processComInitialized)
        return;
    const platform::HRESULT result = platform::coInitializeEx(platform::COINIT_MULTITHREADED);
    processComInitialized = result == platform::S_OK || result == platform::S_FALSE;
}

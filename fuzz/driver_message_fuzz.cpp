// A message of the minifilter driver as the service's receive buffer holds it: any length up to the buffer's, any
// bytes. Handling reads no byte past the message, and a message that is too short or has the wrong magic changes
// none of the service's state.
#include "fuzz/fuzz_support.h"
#include "hostagents/filterdriver/src/service/driver_port.h"
#include "hostagents/filterdriver/src/service/service_log.h"

#include <cstdio>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = [] {
        fuzz::privatePlatformRoot();
        // The messages would only fill the output.
        std::freopen("/dev/null", "w", stdout);
        return true;
    }();
    (void)ready;
    if (size > ebr::kDriverReceiveBufferSize)
        return 0;
    // Exactly the message's bytes, so that a read past them is caught.
    std::vector<uint8_t> message(data, data + size);
    const uint64_t lastMessage = ebr::LastMessageTime();
    const uint64_t lastSync = ebr::LastSyncNotificationTime();
    ebr::HandleDriverMessage(message.data(), message.size());
    uint32_t magic = 0;
    if (size >= 20)
        std::memcpy(&magic, data + 16, sizeof magic);
    if (size < ebr::kDriverMessageMinimumSize || magic != ebr::kDriverMessageMagic)
        fuzz::require(ebr::LastMessageTime() == lastMessage && ebr::LastSyncNotificationTime() == lastSync,
                      "a malformed message changes nothing");
    fuzz::require(ebr::LastMessageTime() >= lastMessage && ebr::LastSyncNotificationTime() >= lastSync,
                  "the time stamps never go back");
    return 0;
}

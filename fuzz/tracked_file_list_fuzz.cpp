// A tracked-file list value as the registry gives it back: any length, any bytes. Reading stays within the data, a
// damaged value gives no list at all (never the entries before the damage), and a list read is written back the
// same way and read again unchanged.
#include "fuzz/fuzz_support.h"
#include "hostagents/filterdriver/src/service/service_log.h"
#include "hostagents/filterdriver/src/service/tracked_file_list.h"

#include <cstdio>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = [] {
        fuzz::privatePlatformRoot();
        // The lines would only fill the output.
        std::freopen("/dev/null", "w", stdout);
        return true;
    }();
    (void)ready;
    if (size > 1 << 20)
        return 0;
    // Exactly the value's bytes, so that a read past them is caught.
    const std::vector<uint8_t> value(data, data + size);
    const auto list = ebr::ParseTrackedFileListValue(L"0a0b0c0d-1111-2222-3344-556677889900", value);
    if (size < ebr::kTrackedFileListHeaderSize) {
        fuzz::require(list == nullptr, "a value shorter than its header gives no list");
        return 0;
    }
    if (list == nullptr)
        return 0;
    fuzz::require(std::memcmp(&list->VolumeGuid, data + 2, sizeof list->VolumeGuid) == 0,
                  "the list is filed under the data's GUID");
    const std::vector<uint8_t> written = ebr::TrackedFileListValue(*list);
    const auto again = ebr::ParseTrackedFileListValue(L"0a0b0c0d-1111-2222-3344-556677889900", written);
    fuzz::require(again != nullptr && again->Files == list->Files, "a written list reads back as it was");
    fuzz::require(ebr::TrackedFileListValue(*again) == written, "writing a list read back gives the same bytes");
    return 0;
}

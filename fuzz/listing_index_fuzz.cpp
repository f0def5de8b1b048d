// The copy engine's index of the target's listings, which lies in the target's data directory where anything may
// have changed it. The input follows a valid header, so that it reaches the folders and their entries.
#include "hostagents/velmor/src/listing_index.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::wstring root = L"T:\\tree";
    std::string bytes = ListingIndex::encodeHeader(root);
    bytes.append(reinterpret_cast<const char*>(data), size);
    ListingIndex index;
    if (index.read(bytes, root)) {
        for (const wchar_t* folder : {L"", L"a", L"a\\b"}) {
            if (auto kept = index.kept(folder)) {
                platform::FindData entry;
                kept->holds(L"x");
                kept->keptAs(L"x", platform::FileChangeStamp(), entry);
            }
        }
    }
    return 0;
}

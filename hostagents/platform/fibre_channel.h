#pragma once
// The host's Fibre Channel adapters (the HBA library's view): one text file per adapter in fc/ under the platform
// root, named after the adapter, holding its attributes one per line.
#include <string>
#include <vector>

namespace platform {

struct FibreChannelAdapter {
    std::string name;
    std::vector<std::string> lines; // the file's lines as they stand (comments included)
};

// The adapters in name order; none when the folder is missing or cannot be read.
std::vector<FibreChannelAdapter> fibreChannelAdapters();

} // namespace platform

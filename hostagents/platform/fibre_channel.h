#pragma once
// The host's Fibre Channel adapters (the HBA library's view): one text file per adapter in fc/ under the platform
// root, named after the adapter, holding its attributes one per line as "key=value": the attribute names of WMI's
// MSFC_FCAdapterHBAAttributes (Manufacturer, Model, ModelDescription, SerialNumber, FirmwareVersion, DriverName,
// DriverVersion, NumberOfPorts, Active), the adapter's node world-wide name NodeWWN, and per port i PortiWWN and
// PortiState (the HBA library's port state: 1 unknown, 2 online, 3 offline ...). AttributesStatus makes the
// library's attribute call answer that status (2: not supported). World-wide names are sixteen hexadecimal digits,
// with or without ":" between the bytes. Lines starting with "#" are comments.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct FibreChannelAdapter {
    std::string name;
    std::vector<std::string> lines; // the file's lines as they stand (comments included)

    // The value of a key (compared without regard to case), or "" when the file has none.
    std::string value(const std::string& key) const;
};

// The adapters in name order; none when the folder is missing or cannot be read.
std::vector<FibreChannelAdapter> fibreChannelAdapters();

// Eight bytes from a world-wide name text; false for text that is not sixteen hexadecimal digits (":" ignored).
bool parseWorldWideName(const std::string& text, std::array<uint8_t, 8>& wwn);

} // namespace platform

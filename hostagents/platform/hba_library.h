#pragma once
// The Fibre Channel HBA library (HbaApi.dll) as the agent calls it by name through module_table.h, over the adapter
// files of fibre_channel.h: an adapter's name is its file's name, its ports are PortiWWN / PortiState for i below
// NumberOfPorts (else below the number of PortiWWN keys). Statuses are the library's: 0 success, 1 error, 2 not
// supported, 4 illegal index. The record layouts are this layer's own; callers use the field names.
#include <cstdint>

namespace platform {

using HBA_HANDLE = uint32_t;
using HBA_STATUS = uint32_t;

constexpr HBA_STATUS HBA_STATUS_OK = 0;
constexpr HBA_STATUS HBA_STATUS_ERROR = 1;
constexpr HBA_STATUS HBA_STATUS_ERROR_NOT_SUPPORTED = 2;
constexpr HBA_STATUS HBA_STATUS_ERROR_ILLEGAL_INDEX = 4;

constexpr uint32_t HBA_PORTSTATE_UNKNOWN = 1;
constexpr uint32_t HBA_PORTSTATE_ONLINE = 2;
constexpr uint32_t HBA_PORTSTATE_OFFLINE = 3;

struct HbaWwn {
    uint8_t wwn[8];
};

struct HbaAdapterAttributes {
    char manufacturer[64];
    char serialNumber[64];
    char model[256];
    char modelDescription[256];
    HbaWwn nodeWwn;
    char driverVersion[256];
    char firmwareVersion[256];
    char driverName[256];
    uint32_t numberOfPorts;
};

struct HbaPortAttributes {
    HbaWwn nodeWwn;
    HbaWwn portWwn;
    uint32_t portState;
};

// The entry points, named as the library names them (module_table.h hands them out).
using HbaGetNumberOfAdaptersFn = uint32_t (*)();
using HbaGetAdapterNameFn = HBA_STATUS (*)(uint32_t index, char* name); // name: 256 bytes
using HbaOpenAdapterFn = HBA_HANDLE (*)(const char* name);              // 0: not opened
using HbaCloseAdapterFn = void (*)(HBA_HANDLE handle);
using HbaGetAdapterAttributesFn = HBA_STATUS (*)(HBA_HANDLE handle, HbaAdapterAttributes* attributes);
using HbaGetAdapterPortAttributesFn = HBA_STATUS (*)(HBA_HANDLE handle, uint32_t portIndex,
                                                     HbaPortAttributes* attributes);

uint32_t hbaGetNumberOfAdapters();
HBA_STATUS hbaGetAdapterName(uint32_t index, char* name);
HBA_HANDLE hbaOpenAdapter(const char* name);
void hbaCloseAdapter(HBA_HANDLE handle);
HBA_STATUS hbaGetAdapterAttributes(HBA_HANDLE handle, HbaAdapterAttributes* attributes);
HBA_STATUS hbaGetAdapterPortAttributes(HBA_HANDLE handle, uint32_t portIndex, HbaPortAttributes* attributes);

} // namespace platform

#pragma once
// The device-installation functions (SetupDi...) and the configuration manager (CM_...) over the host's device
// nodes, as far as the agent walks and removes them. The nodes are kept in devnodes/nodes.conf under the platform
// root, one per line: "<class GUID> <device instance id> [present]". Simstore keeps it: every listing first adds a
// node for each present disk (class disk drive, simDiskInstanceId) and each of their volumes (class volume,
// "STORAGE\VOLUME\{GUID}"), so a disk that goes away, or is no longer present, leaves its nodes behind as phantoms.
// A node is present while simstore has it, or when its line says "present" (a fixture's own live devices); any
// other node is a phantom, whose status the configuration manager does not know (CR_NO_SUCH_DEVINST). Removing a
// node drops its line. Fault points "SetupDiGetClassDevsW", "SetupDiCallClassInstaller", "CM_Get_DevNode_Status"
// and "CM_Get_Device_IDW".
#include <cstdint>
#include <string>

namespace platform {

constexpr wchar_t kDiskDriveClass[] = L"{4D36E967-E325-11CE-BFC1-08002BE10318}";
constexpr wchar_t kVolumeClass[] = L"{71A27CDD-812A-11D0-BEC7-08002BE2092F}";
constexpr wchar_t kVolumeSnapshotClass[] = L"{533C5B84-EC70-11D2-9505-00C04F79DEAF}";

constexpr uint32_t DIGCF_PRESENT = 0x2;
constexpr uint32_t DIF_REMOVE = 0x5;

constexpr uint32_t CR_SUCCESS = 0x00;
constexpr uint32_t CR_NO_SUCH_DEVINST = 0x0D;
constexpr uint32_t CR_BUFFER_SMALL = 0x1A;
constexpr uint32_t CR_NO_SUCH_VALUE = 0x25;

constexpr uint32_t DN_STARTED = 0x8;

using DEVINST = uint32_t;
struct DeviceInfoSet;
using HDEVINFO = DeviceInfoSet*;

struct SpDevInfoData {
    std::wstring classGuid;
    DEVINST devInst = 0;
};

// The nodes of the class (present ones only with DIGCF_PRESENT); null with the last error set on failure.
HDEVINFO setupDiGetClassDevsW(const std::wstring& classGuid, const wchar_t* enumerator, void* window, uint32_t flags);
// The node at the index of the set; false with ERROR_NO_MORE_ITEMS past the end.
bool setupDiEnumDeviceInfo(HDEVINFO set, uint32_t index, SpDevInfoData& data);
// DIF_REMOVE removes the node; other functions ERROR_INVALID_PARAMETER. False with the last error set.
bool setupDiCallClassInstaller(uint32_t function, HDEVINFO set, const SpDevInfoData* data);
bool setupDiDestroyDeviceInfoList(HDEVINFO set);

// CR_SUCCESS with DN_STARTED for a present node; CR_NO_SUCH_DEVINST for a phantom or an unknown one.
uint32_t cmGetDevNodeStatus(uint32_t* status, uint32_t* problem, DEVINST devInst, uint32_t flags);
// The instance id with its terminator into a buffer of `length` characters; CR_BUFFER_SMALL when it does not fit.
uint32_t cmGetDeviceIdW(DEVINST devInst, wchar_t* buffer, uint32_t length, uint32_t flags);

} // namespace platform

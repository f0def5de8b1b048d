#pragma once
// The VDS stand-in's IVdsVolumeMF over the volume mount-point calls, and the volume flags it keeps in volumes.xml.
#include "hostagents/platform/vds_objects.h"

#include <memory>
#include <string>

namespace platform {

// The IVdsVolumeMF of the volume named by its GUID path («\\?\Volume{...}\»).
std::shared_ptr<VdsVolumeMF> makeVdsVolumeMF(const std::wstring& guidPath);

// VDS_VF_HIDDEN and VDS_VF_READONLY as volumes.xml holds them for the volume (hidden="true", readonly="true").
uint32_t volumeFlags(const std::wstring& guidPath);

// "{...}" of a volume GUID path.
std::string volumeGuidText(const std::wstring& guidPath);

} // namespace platform

#pragma once
// DeleteVolumeMountPointW over volumes.xml and folder mount points (folder_mount_points.h): a drive root loses its
// letter, a folder its mark or its volume's mountpoint attribute; the folder itself stays.
#include <string>

namespace platform {

// The mount point is named with its trailing backslash (ERROR_INVALID_NAME otherwise). ERROR_NOT_A_REPARSE_POINT
// for an existing folder that is no mount point, ERROR_FILE_NOT_FOUND for a path that is not there or a drive
// letter no volume holds. Fault point "DeleteVolumeMountPointW".
bool deleteVolumeMountPointW(const std::wstring& mountPoint);

} // namespace platform

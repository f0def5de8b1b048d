#include "hostagents/platform/system_folders.h"

namespace platform {

std::wstring getWindowsDirectoryW() { return L"C:\\Windows"; }

} // namespace platform

#include "hostagents/zurozira/vss/restore/windows_fs_app_service.h"

#include "rux/common/utils/string_utils.h"

bool WindowsFSAppService::supportsWriter(const std::string& writerName) { return writerName == kFileSystem; }

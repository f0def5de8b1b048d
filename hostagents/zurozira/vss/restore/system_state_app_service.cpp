#include "hostagents/zurozira/vss/restore/system_state_app_service.h"

#include "rux/common/utils/string_utils.h"

bool SystemStateAppService::supportsWriter(const std::string& writerName) { return writerName == kSystemState; }

#include "hostagents/zurozira/jobs/backup/records/mount_prop_value.h"

#include "rux/common/utils/number_parse.h"

bool mountPropFlag(const std::string& value) { return value == "true"; }

int64_t mountPropNumber(const std::string& value) { return parseLongLong(value).value_or(0); }

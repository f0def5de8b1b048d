#include "hostagents/zurozira/oracle/oracle_util.h"

#include "hostagents/platform/files.h"
#include "hostagents/zurozira/constants/oracle_script_names.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

namespace OracleUtil {

namespace {

// The file's folder: the grid-keeper path without its last element.
std::string folderOf(const std::string& path) { return path.substr(0, path.find_last_of("/\\")); }

} // namespace

int32_t keepGridUser(const std::string& user)
{
    if (user.empty())
        return 0;
    const std::string file = OracleScriptNames::kGridKeeperFile;
    platform::FileStatus status;
    if (platform::files().getStatus(file, status, false))
        return 0;
    const std::string folder = folderOf(file);
    if (!platform::files().makeDirectories(folder, 0755)) {
        SystemError failure;
        LOG_WARN("OracleUtil::keepGridUser: failed to create the folder %s (%s)", folder, failure);
        return kErrorKeepGridUser;
    }
    if (!platform::files().writeFileAtomically(file, user, 0644)) {
        SystemError failure;
        LOG_WARN("OracleUtil::keepGridUser: failed to write %s (%s)", file, failure);
        return kErrorKeepGridUser;
    }
    LOG_INFO("OracleUtil::keepGridUser: grid user %s recorded in %s", user, file);
    return 0;
}

} // namespace OracleUtil

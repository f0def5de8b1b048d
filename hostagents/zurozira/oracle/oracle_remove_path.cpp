/*
 * Deletes what stands at a path, with tree removal for a real folder and unlink for a file or
 * link, and gives a failure back to the caller.
 */
#include "hostagents/zurozira/oracle/oracle_remove_path.h"

#include "hostagents/platform/directory_tree.h"
#include "hostagents/platform/files.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

namespace OracleUtil {

bool removePath(const std::string& path)
{
    platform::FileStatus status;
    if (path.empty() || !platform::files().getStatus(path, status, false))
        return true;
    // A link to a folder goes to unlink, so the folder it points to keeps its contents.
    const bool removed =
        status.isDirectory && !status.isLink ? platform::removeDirectoryTree(path) : platform::files().unlink(path);
    if (!removed)
        LOG_WARN("OracleUtil::removePath could not remove %s\n", path);
    return removed;
}

} // namespace OracleUtil

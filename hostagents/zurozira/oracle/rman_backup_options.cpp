/*
 * Holds the constructors and the derived answers of the RMAN settings record. hasCatalog is the
 * gate for the three catalog getters, so a null catalog and one without a database name look the
 * same to callers: empty texts.
 */
#include "hostagents/zurozira/oracle/rman_backup_options.h"

#include "rux/common/utils/string_utils.h"

// Delegates with a null catalog, so hasCatalog is false until one is assigned to the public
// member.
RmanBackupOptions::RmanBackupOptions(int32_t channels, std::string destinationFolder, std::string rmanTag,
                                     std::string logPath)
    : RmanBackupOptions(channels, std::move(destinationFolder), std::move(rmanTag), std::move(logPath), nullptr)
{}

RmanBackupOptions::RmanBackupOptions(int32_t channels, std::string destinationFolder, std::string rmanTag,
                                     std::string logPath, std::shared_ptr<CatalogDBInfo> catalogInfo)
    : channelCount(channels), destination(std::move(destinationFolder)), tag(std::move(rmanTag)),
      rmanLogPath(std::move(logPath)), catalog(std::move(catalogInfo))
{}

// The pointer is tested first; the getters below rely on this before they dereference it.
bool RmanBackupOptions::hasCatalog() const { return catalog && !catalog->getDatabase().empty(); }

std::string RmanBackupOptions::getCatalogDb() const { return hasCatalog() ? catalog->getDatabase() : std::string(); }

std::string RmanBackupOptions::getCatalogUser() const { return hasCatalog() ? catalog->getUser() : std::string(); }

std::string RmanBackupOptions::getCatalogPassword() const
{
    return hasCatalog() ? catalog->getPassword() : std::string();
}

bool RmanBackupOptions::isSkipInaccessibleLogs() const { return equalsNoCase(skipInaccessibleLogs, "true"); }

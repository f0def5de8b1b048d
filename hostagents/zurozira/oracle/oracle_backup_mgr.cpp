/*
 * Keeps the handles the manager shares with its users and answers small questions from them; the
 * tag and log path come from the RMAN options and are empty until createRmanOptions has built
 * those.
 */
#include "hostagents/zurozira/oracle/oracle_backup_mgr.h"

#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "hostagents/zurozira/syncers/volume_syncer.h"

// The instance may be null here, since init then makes one; setArchiveCompletionTime dereferences
// it and must not be called before.
OracleBackupMgr::OracleBackupMgr(std::shared_ptr<OracleInstance> instance, std::shared_ptr<QuorlinProcessor> quorlin)
    : instance_(std::move(instance)), quorlin_(std::move(quorlin))
{}

OracleBackupMgr::~OracleBackupMgr() = default;

std::string OracleBackupMgr::getRmanTag() const { return rmanOptions_ ? rmanOptions_->tag : std::string(); }

std::string OracleBackupMgr::getRmanLogFile() const { return rmanOptions_ ? rmanOptions_->rmanLogPath : std::string(); }

std::string OracleBackupMgr::getInstallDir() const { return InstallationPaths::instance()->installDir; }

int32_t OracleBackupMgr::setStagingSizeFromOption(const std::string& options, const std::string& key)
{
    std::string value;
    if (OracleUtil::getOptionValue(options, key, value) != 0)
        return -1;
    if (value.empty())
        return 0;
    // "50GB" gives count 50 and bytes 50 * 1073741824 = 53687091200; only the bytes are kept.
    uint64_t count = 0;
    uint64_t bytes = 0;
    // A size that is no number or does not fit is refused whole: a wrapped size would ask for the wrong disk.
    if (!gibibytesOption(key, value, count, bytes))
        return -1;
    stagingSize_ = bytes;
    return 0;
}

OracleDbBackupMgr::~OracleDbBackupMgr() = default;

int32_t OracleDbBackupMgr::setStagingdiskSize(const std::string& options)
{
    // Read first, so the type is taken even when the size below is missing and answers -1.
    readStagingFsType(options);
    return setStagingSizeFromOption(options, "stagingdisksize");
}

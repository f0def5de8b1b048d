#include "hostagents/zurozira/oracle/oracle_volume_syncer.h"

#include "hostagents/platform/files.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/zurozira/common/plain_name.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "hostagents/zurozira/oracle/rman_proxy.h"

#include <boost/interprocess/file_mapping.hpp>

OracleVolumeSyncer::OracleVolumeSyncer(std::shared_ptr<VolumeSet> volumeSet, const SyncerVolumeMetadataMap& stagingEntry,
                                       const std::string& optionsText, std::shared_ptr<OracleInstance> instance,
                                       std::shared_ptr<RmanBackupOptions> rmanOptions,
                                       std::shared_ptr<OracleBackupMetadata> backupMetadata, SessionContext* session,
                                       const std::string& /*unused*/, const std::string& stagingMountPoint)
    : VolumeSyncer(std::move(volumeSet), stagingEntry, "", "", optionsText, session, false, stagingMountPoint, {}),
      instance_(std::move(instance)), rmanOptions_(std::move(rmanOptions)), backupMetadata_(std::move(backupMetadata))
{}

int32_t OracleVolumeSyncer::mountStagingVolume()
{
    if (rmanOptions_ && rmanOptions_->asmDestination)
        return 0;
    return VolumeSyncer::mountStagingVolume();
}

int32_t OracleVolumeSyncer::unmountStagingVolume()
{
    if (rmanOptions_ && rmanOptions_->asmDestination)
        return 0;
    return VolumeSyncer::unmountStagingVolume();
}

std::string OracleVolumeSyncer::getRmanLockPath(const std::string& application, const std::string& job)
{
    // The names come from the request: one that is not a plain name would put the lock (and its removal) anywhere.
    if (!isPlainName(application) || !isPlainName(job)) {
        LOG_WARN("OracleVolumeSyncer: no RMAN lock for application '%s' and job '%s': not plain names", application,
                 job);
        return "";
    }
    std::string folder = InstallationPaths::instance()->installDir + "\\touch";
    OracleUtil::ensureDirectory(folder);
    folder += "\\" + application;
    OracleUtil::ensureDirectory(folder);
    return folder + "\\" + job + "_rman.lock";
}

bool OracleVolumeSyncer::createRmanLock(const std::string& application, const std::string& job)
{
    const std::string path = getRmanLockPath(application, job);
    if (!path.empty())
        OracleUtil::touchFile(path);
    return false;
}

bool OracleVolumeSyncer::removeRmanLock(const std::string& application, const std::string& job)
{
    const std::string path = getRmanLockPath(application, job);
    if (path.empty() || !OracleUtil::fileExists(path))
        return false;
    // Unlinking detaches the file even while another process still holds it open.
    const std::string onHost = platform::hostPath(path);
    if (!onHost.empty())
        boost::interprocess::file_mapping::remove(onHost.c_str());
    return false;
}

bool OracleVolumeSyncer::checkResultForError(const std::string& codes, const std::string& output)
{
    size_t start = 0;
    while (start <= codes.size()) {
        size_t end = codes.find(';', start);
        if (end == std::string::npos)
            end = codes.size();
        const std::string code = codes.substr(start, end - start);
        if (!code.empty() && output.find(code) != std::string::npos) {
            LOG_WARN("OracleVolumeSyncer: Check Result for Error found %s", output);
            return true;
        }
        start = end + 1;
    }
    return false;
}

bool OracleVolumeSyncer::checkRmanJobStatus(RMANProxy& proxy, const std::string& step, std::string& message)
{
    message.clear();
    std::string status;
    if (proxy.getRmanStatus(status) != 0) {
        message += "Failed to get RMAN job status from database. ";
        return false;
    }
    if (status.find("FAILED") != std::string::npos || status.find("COMPLETED WITH ERRORS") != std::string::npos) {
        message = step + " FAILED.";
        return true;
    }
    if (status.find("COMPLETED WITH WARNINGS") != std::string::npos && proxy.hasRmanOutputErrorWarning()) {
        message = step + " Completed with critical errors ";
        return true;
    }
    return false;
}

void OracleVolumeSyncer::rotateLog(const std::string& path, uint32_t count, uint64_t maxBytes)
{
    platform::Files& files = platform::files();
    platform::FileStatus status;
    if (count == 0 || !files.getStatus(path, status, false) || !status.isRegular || status.size < maxBytes)
        return;
    for (uint32_t i = count - 1; i >= 1; --i) {
        const std::string older = path + "." + std::to_string(i);
        platform::FileStatus olderStatus;
        if (files.getStatus(older, olderStatus, false))
            files.rename(older, path + "." + std::to_string(i + 1));
    }
    files.rename(path, path + ".1");
}

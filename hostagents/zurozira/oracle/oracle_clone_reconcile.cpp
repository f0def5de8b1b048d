#include "hostagents/zurozira/oracle/oracle_clone_reconcile.h"

#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/oracle/oracle_clone_record.h"
#include "hostagents/zurozira/oracle/oracle_clone_teardown.h"
#include "hostagents/zurozira/oracle/oracle_host_probes.h"
#include "hostagents/zurozira/oracle/oracle_restore_service.h"
#include "hostagents/zurozira/oracle/oracle_script_runner.h"
#include "hostagents/zurozira/oracle/oracle_util.h"

#include <mutex>

namespace {

using OracleCloneReconcile::ImageMountQuery;

constexpr const char* kSelf = "OracleCloneReconcile";

// The clone's Oracle home: the record's, else the one the clone script left in the script folder (a line of an
// older agent keeps none). Empty when neither names one the teardown's command line can carry.
std::string oracleHomeOf(const OracleCloneRecord::Clone& clone)
{
    std::string home = clone.teardown.oracleHome;
    if (home.empty())
        readOracleHomeFile(clone.cloneSid, home);
    return home.find('"') == std::string::npos ? home : std::string();
}

// A clone of a mount that goes at this start: it is taken down before its volume is, as the clean-up of a failed
// mount takes it down; one that cannot be keeps its volume, when the mounts can be kept. True when its line went.
bool tearDownBeforeItsVolumeGoes(const OracleCloneRecord::Clone& clone, const ImageMountQuery& mounts)
{
    const std::string home = oracleHomeOf(clone);
    std::string output;
    const int32_t result =
        home.empty() ? -1 : OracleCloneTeardown::run(clone.cloneSid, home, clone.teardown.environment, output);
    if (result == 0) {
        LOG_INFO("%s: tore down the clone %s of %s, made by a mount of image '%s' that an earlier run never "
                 "reported; its line leaves the clone record\n",
                 kSelf, clone.cloneSid, clone.sourceSid, clone.image);
    } else if (OracleCloneTeardown::nothingLeftOf(clone.cloneSid)) {
        LOG_INFO("%s: nothing is left of the clone %s of %s, recorded for a mount of image '%s' that an earlier run "
                 "never reported; its line leaves the clone record\n",
                 kSelf, clone.cloneSid, clone.sourceSid, clone.image);
    } else {
        const std::string reason = home.empty() ? "the record names no Oracle home for it" : trimOutput(output);
        if (mounts.keep && mounts.keep(clone.image))
            LOG_WARN("%s: the clone %s of %s, made by a mount of image '%s' that an earlier run never reported, "
                     "could not be torn down (%s); it stays recorded, and the image's volumes stay mounted under it "
                     "until an unmount of the image\n",
                     kSelf, clone.cloneSid, clone.sourceSid, clone.image, reason);
        else
            LOG_ERROR("%s: the clone %s of %s, made by a mount of image '%s' that an earlier run never reported, "
                      "could not be torn down (%s), and the image's volumes cannot be kept: they go from under it; "
                      "it stays recorded, for an unmount of the image to take down\n",
                      kSelf, clone.cloneSid, clone.sourceSid, clone.image, reason);
        return false;
    }
    OracleCloneRecord::forget(clone.cloneSid);
    return true;
}

} // namespace

namespace OracleCloneReconcile {

ImageMountQuery recordedImageMounts()
{
    ImageMountQuery mounts;
    mounts.of = [](const std::string& image) {
        OsdepVdsManager* disks = getVdsManager();
        switch (disks ? disks->imageMounts(image) : ImageMounts::None) {
        case ImageMounts::Unreported:
            return ImageMount::Unreported;
        case ImageMounts::Reported:
            return ImageMount::Reported;
        case ImageMounts::None:
            break;
        }
        return ImageMount::None;
    };
    mounts.keep = [](const std::string& image) {
        OsdepVdsManager* disks = getVdsManager();
        return disks && disks->holdImageMounts(image);
    };
    return mounts;
}

int atStart(const ImageMountQuery& mounts)
{
    std::lock_guard<std::mutex> hold(OracleRestoreService::appMountLock);
    bool believed = true;
    const std::vector<OracleCloneRecord::Clone> clones = OracleCloneRecord::recorded(believed);
    int changed = 0;
    for (const OracleCloneRecord::Clone& clone : clones) {
        // A SID no mount would have recorded reaches no script; its line is left as it is.
        if (!OracleUtil::isOracleName(clone.cloneSid))
            continue;
        switch (mounts.of(clone.image)) {
        case ImageMount::Unreported:
            changed += tearDownBeforeItsVolumeGoes(clone, mounts) ? 1 : 0;
            break;
        case ImageMount::Reported:
            // The image's unmount names the clone's options and takes it down, or finds it gone and forgets it.
            break;
        case ImageMount::None:
            if (OracleCloneTeardown::nothingLeftOf(clone.cloneSid)) {
                LOG_INFO("%s: nothing is left of the clone %s of %s, recorded for a mount of image '%s' that no job "
                         "holds; its line leaves the clone record\n",
                         kSelf, clone.cloneSid, clone.sourceSid, clone.image);
                OracleCloneRecord::forget(clone.cloneSid);
                ++changed;
            }
            break;
        }
    }
    return changed;
}

} // namespace OracleCloneReconcile

// What the job tells the appliance after a mount: the mounted map and the discovery of the mounted applications.
#include "hostagents/zurozira/jobs/restore/restore_controller.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/aux/agent_discoverer.h"
#include "hostagents/zurozira/jobs/aux/disc_metadata_synthesizer.h"
#include "hostagents/zurozira/jobs/aux/discovery_controller.h"
#include "hostagents/zurozira/jobs/aux/platform_discoverer.h"
#include "hostagents/zurozira/jobs/backup/records/restore_volume_metadata_map.h"
#include "hostagents/zurozira/model/application.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// Every mounted map carries these two fixed strings on its single "app" element, whichever
// application the volumes belong to.
constexpr const char* kDummyAppName = "Dummy-app-name-for-backward-compatibility";
constexpr const char* kDummyAppType = "Dummy-app-type-for-backward-compatibility";

// The volume details keep the mount directories in their list.

std::string firstMountDirectory(VolumeDetails& details)
{
    const std::vector<std::string>& directories = details.getTextList();
    // Only the first directory is reported. An empty list gives an empty string, so callers need
    // no check of their own.
    return directories.empty() ? std::string() : directories.front();
}

// Both ids must match. One backed-up volume mounted as two different volumes makes two distinct
// pairs; differing mount points or volume groups alone do not.
bool samePair(const RestoreVolumeMetadataMap& a, const RestoreVolumeMetadataMap& b)
{
    return a.getVolumeDetails().getVolUuid() == b.getVolumeDetails().getVolUuid() &&
           a.getCurrentVolumeDetails().getVolUuid() == b.getCurrentVolumeDetails().getVolUuid();
}

bool finished(const ExecutionResult& result) { return result.getStatus() == ExecutionResult::kStatusSuccess; }

} // namespace

// Gathers the volume pairs of all sets first and builds the XML afterwards. text and count are
// written only at the end, so a failing set returns its own code and leaves both as the caller
// passed them.
int RestoreController::getMountedMap(std::string& text, int& count)
{
    std::vector<RestoreVolumeMetadataMap> entries;
    for (const std::shared_ptr<RestoreVolumeSet>& set : volumeSets_) {
        // A fresh list for each set keeps the logged size that set's own. Appending set by set
        // fixes the order that decides which of two equal pairs is kept.
        std::vector<RestoreVolumeMetadataMap> maps;
        if (const int code = set->getRestoreVolumeMetadataMaps(maps)) {
            LOG_INFO("Failed to get restore volume maps for volset uuid %s err %d", set->getUuid(), code);
            return code;
        }
        LOG_INFO("Restore volume set %s has %d mounted volumes", set->getUuid(), static_cast<int>(maps.size()));
        entries.insert(entries.end(), maps.begin(), maps.end());
    }

    XmlCommand applications("applications");
    auto* app = new XmlCommand("app");
    app->setAttribute("name", kDummyAppName);
    app->setAttribute("type", kDummyAppType);
    applications.addChild(app);
    for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
        VolumeDetails backedUp = entry->getVolumeDetails();
        VolumeDetails mounted = entry->getCurrentVolumeDetails();
        const std::string mountDirectory = firstMountDirectory(mounted);
        // The search stops just before the current entry, so an entry never matches itself and the
        // first of several equal pairs stays. With (A,X), (B,Y), (A,X), the third finds the first
        // and is skipped, leaving two "vol" elements.
        if (std::any_of(entries.begin(), entry, [&](const RestoreVolumeMetadataMap& earlier) {
                return samePair(earlier, *entry);
            })) {
            LOG_INFO("Skipping duplicate mountedmap entry : bvolguid=%s bvolroot=%s bvgname=%s mvolguid=%s mvolroot=%s "
                     "mvolmntpts=%s mvgname=%s mvolmntdirs=%s",
                     backedUp.getVolUuid(), backedUp.getMountPoint(), backedUp.getVolumeGroup(), mounted.getVolUuid(),
                     mounted.getMountPoint(), mounted.getMountPoints(), mounted.getVolumeGroup(), mountDirectory);
            continue;
        }
        LOG_INFO("Adding Mountedmap bvolguid=%s bvolroot=%s bvgname=%s mvolguid=%s mvolroot=%s mvolmntpts=%s "
                 "mvgname=%s mvolmntdirs=%s",
                 backedUp.getVolUuid(), backedUp.getMountPoint(), backedUp.getVolumeGroup(), mounted.getVolUuid(),
                 mounted.getMountPoint(), mounted.getMountPoints(), mounted.getVolumeGroup(), mountDirectory);
        auto* vol = new XmlCommand("vol");
        vol->setAttribute("backedupvolumeid", backedUp.getVolUuid());
        // The attribute is written only for a boot volume; for others it is absent rather than
        // "false".
        if (backedUp.isBootVolume())
            vol->setAttribute("isBootVolume", "true");
        vol->setAttribute("mountedvolumeid", mounted.getVolUuid());
        vol->setAttribute("backedupmountpoint", backedUp.getMountPoint());
        vol->setAttribute("mountedmountpoint", mounted.getMountPoint());
        vol->setAttribute("mountedmountpoints", mounted.getMountPoints());
        vol->setAttribute("mountedmountdirs", mountDirectory);
        vol->setAttribute("backedupvgname", backedUp.getVolumeGroup());
        vol->setAttribute("mountedvgname", mounted.getVolumeGroup());
        // Linked at the head: the appliance reads the pairs in the reverse of the order they were gathered.
        app->addChild(vol);
    }

    count = static_cast<int>(entries.size());
    text = applications.toXml(false);
    LOG_INFO("Mountedmap : %s ", text);
    return 0;
}

// Settles logReplayed from the services, merges their application pairs into one map, then runs
// discovery over the mounted side. It returns 0 on every path, and text is assigned only when all
// the discovery steps succeed, so the caller should pass it in already initialised.
int RestoreController::discoverMountedApplications(std::string& text, int& count, bool& logReplayed)
{
    // Cleared first because the loop below only ever turns it on; a value left by the caller would
    // otherwise survive.
    logReplayed = false;
    for (size_t index = 0; index < providerServices_.size(); ++index) {
        RestoreService& service = *providerServices_[index];
        // Only a service that restores applications itself knows whether their logs were replayed.
        if (!service.tracksLogReplay() || service.getRestoreTargets().empty())
            continue;
        const bool replayed = service.getLogReplayed();
        LOG_INFO("providerServices[%d] logReplayed : %s", static_cast<int>(index), replayed ? "true" : "false");
        // One service that replayed its logs is enough: false, true, false gives true.
        logReplayed = logReplayed || replayed;
    }

    // An application that two services report keeps the pairing of the first.
    RestoreService::MountedApplicationMap mountedApplications;
    for (const std::unique_ptr<RestoreService>& service : providerServices_)
        for (const auto& [mounted, source] : service->getMountedApplicationMap())
            mountedApplications.emplace(mounted, source);
    count = static_cast<int>(mountedApplications.size());
    // With no pairs there is nothing to discover: text stays untouched, while logReplayed already
    // holds its final value.
    if (mountedApplications.empty())
        return 0;

    // The discover job's own steps, on a controller without a session: none of the three touches one. The
    // controller is declared first so that the states, bound to it, go before it.
    DiscoveryController discovery;
    PlatformDiscoverer platform(discovery);
    AgentDiscoverer agents(discovery);
    DiscMetadataSynthesizer synthesizer(discovery);
    for (const auto& [mounted, source] : mountedApplications) {
        // A pair lacking either side is passed over, since both are dereferenced below.
        if (!mounted || !source)
            continue;
        LOG_INFO("Processing mounted application %s, backedup application %s", mounted->getName(), source->getName());
        // This changes the application object the service's map points to, not a copy, so the link
        // to its source outlasts this call.
        mounted->setSourceApplication(source);
        discovery.addEntity(mounted);
    }
    // The && chain fixes the order and stops at the first step that does not report success, so
    // the synthesizer runs only after both discoverers have finished.
    if (finished(platform.execute()) && finished(agents.execute()) && finished(synthesizer.execute())) {
        text = discovery.getDiscoveryResponse();
        // The log gets the output of maskForLog, not the raw response; keep it that way when
        // changing this message.
        LOG_INFO("Mounted application discovery map: %s\n", DiscMetadataSynthesizer::maskForLog(text));
    }
    return 0;
}

/*
 * Scripts a copy syncer for tests: its steps are journaled and answer preset codes or throw on
 * demand, while the real sync runs when no answer was preset.
 */
#include "hostagents/zurozira/syncers/testing/test_smart_syncer.h"

#include <stdexcept>

namespace syncers_testing {

SyncerVolumeMetadataMap metadataFor(const std::string& stagingUuid)
{
    VolumeDetails details;
    details.setVolUuid(stagingUuid);
    SyncerVolumeMetadataMap map;
    map.setVolumeDetails(details);
    return map;
}

TestSmartSyncer::TestSmartSyncer(core_testing::CallJournal& journal, const TestSyncerSetup& setup)
    : SmartVolumeSyncer(setup.volumeSet, metadataFor(setup.stagingUuid), setup.userName, setup.password,
                        setup.jobOptions, setup.session, setup.noUnmount, setup.requestedMountPoint,
                        setup.applicationOptions, setup.threadCountOverride),
      journal_(journal)
{}

void TestSmartSyncer::enter(const std::string& step)
{
    // Recorded before the throw, so a step that breaks still shows in the journal.
    journal_.record(step);
    if (throwingStep == step)
        throw std::runtime_error("the " + step + " step broke");
}

int32_t TestSmartSyncer::prepare()
{
    enter("prepare");
    return prepareCode;
}

int32_t TestSmartSyncer::finish()
{
    enter("finish");
    return finishCode;
}

int32_t TestSmartSyncer::sync()
{
    // Tested before enter, so this override journals no "sync" step when the real one runs.
    if (!syncAnswer)
        return SmartVolumeSyncer::sync();
    enter("sync");
    if (!syncMessage.empty()) {
        // Held to the end of the block, because resultUnderLock needs the lock while the message
        // is added.
        auto lock = lockResult();
        resultUnderLock().addErrorMsg(syncMessage);
    }
    return *syncAnswer;
}

bool TestSmartSyncer::getVolumeMappings(std::vector<NASVolumeMap>& maps)
{
    // Without preset maps the caller's vector stays untouched.
    if (!volumeMaps)
        return false;
    maps = *volumeMaps;
    return true;
}

} // namespace syncers_testing

#pragma once
// A copy-engine syncer for the file-system connector's service tests: its thread never starts, and what it answers
// comes from a script that also records what the service gave and asked of it.
#include "hostagents/zurozira/session/execution_result.h"
#include "hostagents/zurozira/syncers/smart_volume_syncer.h"
#include "hostagents/zurozira/syncers/testing/syncer_results.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace das_testing {

// What one scripted syncer answers, and what it was given and asked.
struct SyncerScript {
    int openResult = 0;
    // One result per poll; the last one stays.
    std::vector<ExecutionResult> polls{ExecutionResult(ExecutionResult::kStatusSuccess, 0)};
    int64_t bytesCopied = 0;
    int64_t applicationSize = 0;
    int64_t reservedSize = 0;
    std::vector<SyncerEvent> events;

    std::string setUuid;
    std::string user;
    std::string password;
    std::string mountPoint;
    std::vector<std::string> applicationOptions;
    size_t polled = 0;
    bool stopRequested = false;
    bool waited = false;
    bool deleted = false;
};

using syncers_testing::failed;
using syncers_testing::finished;
using syncers_testing::running;

// A syncer whose thread is never started: its results come from its script.
class ScriptedSyncer : public SmartVolumeSyncer {
public:
    ScriptedSyncer(std::shared_ptr<VolumeSet> set, const SyncerVolumeMetadataMap& metadata,
                   std::shared_ptr<SyncerScript> script)
        : SmartVolumeSyncer(std::move(set), metadata, "", "", "", nullptr, false, "", {}, false),
          script_(std::move(script))
    {
        setBytesCopied(script_->bytesCopied);
        setApplicationSize(script_->applicationSize);
        setApplicationReservedSize(script_->reservedSize);
        getEvents() = script_->events;
    }
    ~ScriptedSyncer() override { script_->deleted = true; }

    int open(void*) override { return script_->openResult; }
    int wait() override
    {
        script_->waited = true;
        return 0;
    }
    ExecutionResult getExecutionResult() override
    {
        size_t at = std::min(script_->polled, script_->polls.size() - 1);
        ++script_->polled;
        return script_->polls[at];
    }
    void requestStop() override
    {
        script_->stopRequested = true;
        SmartVolumeSyncer::requestStop();
    }
    int32_t prepare() override { return 0; }
    int32_t finish() override { return 0; }
    int32_t sync() override { return 0; }
    std::string getSource() override { return ""; }
    std::string getSnapshot() override { return ""; }
    std::string getTarget() override { return ""; }

private:
    std::shared_ptr<SyncerScript> script_;
};

// The next queued script (a default one when none is left), given the set and account it was made for and recorded
// as made.
inline std::shared_ptr<SyncerScript> takeScript(std::deque<std::shared_ptr<SyncerScript>>& scripts,
                                                std::vector<std::shared_ptr<SyncerScript>>& made,
                                                const std::string& setUuid, const std::string& user,
                                                const std::string& password)
{
    std::shared_ptr<SyncerScript> script = scripts.empty() ? std::make_shared<SyncerScript>() : scripts.front();
    if (!scripts.empty())
        scripts.pop_front();
    script->setUuid = setUuid;
    script->user = user;
    script->password = password;
    made.push_back(script);
    return script;
}

} // namespace das_testing

#pragma once
// A producer for the copy job's tests: each run of the work runner takes the next exit code of a script, after an
// optional step that plays what the engine core would have done (counters, files). It notes the delete-only flag
// each run saw.
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/velmor/src/work_producer.h"
#include "hostagents/velmor/src/work_runner.h"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

struct CopyScript {
    std::vector<int32_t> codes;           // one a run; a run past the end returns 0
    std::function<void(size_t run)> step; // runs first in each run (counted from 0)
    std::vector<bool> deleteOnlyFlags;    // what each run saw

    WorkRunner::ProducerFactory factory();
};

class ScriptedWorkProducer : public WorkProducer {
public:
    explicit ScriptedWorkProducer(CopyScript& script) : script_(script) {}

    int32_t run() override
    {
        size_t run = script_.deleteOnlyFlags.size();
        script_.deleteOnlyFlags.push_back(VelmorOptions::instance()->deleteOnlyPass);
        if (script_.step)
            script_.step(run);
        return run < script_.codes.size() ? script_.codes[run] : 0;
    }

private:
    CopyScript& script_;
};

inline WorkRunner::ProducerFactory CopyScript::factory()
{
    return [this](std::shared_ptr<WorkQueue>) { return std::make_shared<ScriptedWorkProducer>(*this); };
}

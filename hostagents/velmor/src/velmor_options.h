#pragma once
// The copy engine's options, one set per process, with the job's statistics record.
#include "hostagents/velmor/src/velmor_statistics.h"

class VelmorOptions {
public:
    // Created on first use, under a process-wide lock.
    static VelmorOptions* instance();
    // Frees the options; the next instance() creates them afresh.
    static void release();

    VelmorStatistics statistics;
};

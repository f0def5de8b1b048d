#pragma once
// The copy engine's options, one set per process.

class VelmorOptions {
public:
    // Created on first use.
    static VelmorOptions* instance();
    // Frees the options; the next instance() creates them afresh.
    static void release();
};

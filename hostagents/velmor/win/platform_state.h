#pragma once
// The engine's one-time platform set-up: version facts, optional entry points, two registry facts and the
// privileges the copy needs. Written by initWindowsPlatform before the engine's threads start, read without a lock
// afterwards.
#include <cstdint>

struct PlatformState {
    bool initialised = false;
    // Version 6.1 or later: listings ask for large fetches, and an empty short name may be applied (it clears one).
    bool largeFetch = false;
    bool emptyShortNameAllowed = false;
    bool vistaOrLater = false;
    // Optional entry points; a wrapper without its entry point takes its fallback or fails as it says.
    bool symbolicLinksAvailable = false;
    bool finalPathNameAvailable = false;
    bool setFileInformationAvailable = false;
    // Registry facts.
    bool objectNamesCaseInsensitive = true;
    bool lastAccessUpdates = true;
    // The backup, restore, security, take-ownership and manage-volume privileges are enabled; cleared when the
    // engine works on a network share.
    bool privilegesEnabled = false;
};

const PlatformState& platformState();
// The CIFS access works under another logon, without the process's privileges.
void clearPrivilegesEnabled();

// Runs the set-up once; every later call returns at once. A failing step throws the engine exception of that step
// and leaves the state uninitialised, so that the next call starts again.
void initWindowsPlatform();

// Tests change single facts (an absent entry point, an old version) and start afresh.
PlatformState& platformStateForTesting();
void resetPlatformStateForTesting();

// The engine's platform object.
class VL_PlatformBase {
public:
    virtual ~VL_PlatformBase() = default;
    virtual void init() = 0;
};

class VL_WinPlatform : public VL_PlatformBase {
public:
    void init() override { initWindowsPlatform(); }
};

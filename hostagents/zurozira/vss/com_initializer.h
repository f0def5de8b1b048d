#pragma once
// One COM initialisation of the calling thread, undone by uninitialize or the destructor.
#include <cstdint>

class ComInitializer {
public:
    ComInitializer() = default;
    virtual ~ComInitializer();
    ComInitializer(const ComInitializer&) = delete;
    ComInitializer& operator=(const ComInitializer&) = delete;

    // CoInitializeEx in the multithreaded apartment, nothing when this object already did it; initialised when the
    // call gives S_OK or S_FALSE. Returns the call's result (S_OK when nothing was done).
    int32_t initialize();
    // CoUninitialize when initialised: 0; otherwise 1.
    int uninitialize();
    bool isInitialized() const { return initialized_; }

private:
    bool initialized_ = false;
};

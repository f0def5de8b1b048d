#pragma once
// For tests on the loop tier: whatever a failed step left of a simulated disk mounted for real goes, so that no
// mount or loop device outlives the test.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace disk_testing {

// Unmounts everything mounted below the platform root, then detaches the image's loop devices (a device still held
// a moment after its unmount is tried again, for up to 5 s).
inline void releaseLoopTier(const std::string& root, const std::string& image)
{
    const auto run = [](const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); };
    run("findmnt -rn -o TARGET | grep '^" + root + "' | xargs -r -n1 umount -l");
    for (int i = 0; i < 100 && run("test -n \"$(losetup -j " + image + ")\"") == 0; ++i) {
        run("losetup -j " + image + " -O NAME -n | xargs -r -n1 losetup -d");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace disk_testing

#pragma once
// The agent's start makes the record of the app-aware mounts' clones agree with what exists, before the mounts that
// jobs of an earlier run never reported go: a recorded clone of such a mount is torn down first (as the clean-up of
// a mount whose link was lost does), since it runs on the volume about to be taken; a line whose clone has nothing
// left on this host, and whose image no job has mounted, is forgotten. A line of an image whose mounts were reported
// stays for that image's unmount. Each change is logged.
#include <functional>
#include <string>

namespace OracleCloneReconcile {

// What the start knows of the mounts of an image (its backup name) that jobs of an earlier run made.
enum class ImageMount {
    None,       // no job's record names a mount of the image
    Unreported, // only mounts the appliance was never told of: they go at this start, after this step
    Reported,   // its mounts were reported: they stay for the unmount that will come
};

// What the step asks of the owner of the jobs' holds, and nothing else: it never unmounts a volume itself.
struct ImageMountQuery {
    std::function<ImageMount(const std::string& image)> of;
    // Keeps the image's unreported mounts (held as reported ones until an unmount of the image), for a clone that
    // runs on them and could not be torn down; false when they cannot be kept.
    std::function<bool(const std::string& image)> keep;
};

// The disk manager's answers, from the jobs' records it has read at this start: the one place the step learns of
// mounts.
ImageMountQuery recordedImageMounts();

// Runs once at start, once the jobs' records are read and before any job may run or the unreported mounts (and the
// machines on them) are undone. Returns how many record lines it changed.
int atStart(const ImageMountQuery& mounts);

} // namespace OracleCloneReconcile

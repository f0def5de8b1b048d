#pragma once
// The agent's start makes the record of the app-aware mounts' clones agree with what exists, before the mounts that
// jobs of an earlier run never reported go: a recorded clone of such a mount is torn down first (as the clean-up of
// a mount whose link was lost does), since it runs on the volume about to be taken; a line whose clone has nothing
// left on this host, and whose image no reported mount holds, is forgotten. Each change is logged.
#include <functional>
#include <string>

namespace OracleCloneReconcile {

// What the start knows of the mounts of an image (its backup name) that jobs of an earlier run made.
enum class ImageMount {
    None,       // no job's record names a mount of the image
    Unreported, // a mount of it that the appliance was never told of: it goes at this start
    Reported,   // its mounts were reported: they stay for the unmount that will come
};
using ImageMountQuery = std::function<ImageMount(const std::string& image)>;

// The answer of the disk manager's job records, as the files in tmpdata hold them: the one place the reconcile
// learns of mounts.
ImageMount recordedImageMount(const std::string& image);

// Runs once at start, before any job may run and before the unreported mounts are undone. Returns how many record
// lines it changed.
int atStart(const ImageMountQuery& mountOf);

} // namespace OracleCloneReconcile

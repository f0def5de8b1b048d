#pragma once
// volumes.xml under the platform root: <volumes><volume guid="{...}" letter="D" folder="..." .../></volumes>. The
// path mapping and the volume calls both read it, afresh on every use: tests and tools change it while the agent runs.
#include <string>
#include <vector>

namespace platform {

// The attribute text of each <volume> element (what stands between "<volume" and ">"); none when the file is
// missing or unreadable.
std::vector<std::string> readVolumeElements();

// The value of one attribute of such an element (double or single quotes), empty when it has none.
std::string volumeAttribute(const std::string& element, const std::string& name);

} // namespace platform

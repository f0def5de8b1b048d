#pragma once
// Appliance requests and replies kept under the agent's tmpdata folder, so that a job can be replayed after a
// reboot (the restore side keeps its mount requests and replies this way). Paths are the agent's own (Windows).
#include <string>

class XmlCommand;

namespace JobFiles {
// Any failure to save.
constexpr int kErrorSaveFile = 5581;
} // namespace JobFiles

// Writes the text as the whole file (replaced atomically, readable by the agent's user only); 0, or
// JobFiles::kErrorSaveFile.
int saveTextToFile(const std::string& text, const std::string& path);
// Saves to tmpdata\<key>_<request's root name>. A key or root name that could leave the tmpdata folder (a path
// separator, ":" or "..") is refused with JobFiles::kErrorSaveFile.
int saveRequestToFile(const std::string& text, const std::string& key, const XmlCommand& request);
// Saves to tmpdata\<key>_<name>_response, with the same refusal.
int saveResponseToFile(const std::string& text, const std::string& key, const std::string& name);
// Deletes every saved file of the key (tmpdata\<key>_*), each logged as unlinked. The one way saved files end: an
// unmount of the image, or the removal of its LUNs. A key that is empty or not one plain name removes nothing.
void removeSavedJobFiles(const std::string& key);

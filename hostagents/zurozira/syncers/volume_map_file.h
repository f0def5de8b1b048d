#pragma once
// The volume map that the copy engine reads for NAS copies ("volmap.txt"): one line per NAS volume, its relative
// path, mount point and export path separated by tabs. In each value a backslash, tab or line feed is escaped
// ("\\", "\t", "\n"), so no value can end its field or line early.
#include <string>
#include <vector>

class NASVolumeMap;

std::string escapeVolumeMapField(const std::string& value);
std::string formatVolumeMap(const std::vector<NASVolumeMap>& maps);

/*
 * Joins each map's three escaped fields with tabs and ends the line with a line feed; no maps give
 * an empty text.
 */
#include "hostagents/zurozira/syncers/volume_map_file.h"

#include "hostagents/zurozira/jobs/backup/records/nas_volume_map.h"

std::string escapeVolumeMapField(const std::string& value)
{
    std::string escaped;
    escaped.reserve(value.size());
    for (char c : value) {
        switch (c) {
        // The backslash is escaped too, so a value's own backslash followed by "t" stays distinct
        // from an escaped tab.
        case '\\': escaped += "\\\\"; break;
        case '\t': escaped += "\\t"; break;
        case '\n': escaped += "\\n"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

std::string formatVolumeMap(const std::vector<NASVolumeMap>& maps)
{
    std::string text;
    for (const NASVolumeMap& map : maps)
        text += escapeVolumeMapField(map.getRelativePath()) + "\t" + escapeVolumeMapField(map.getMountPoint()) + "\t" +
                escapeVolumeMapField(map.getExportPath()) + "\n";
    return text;
}

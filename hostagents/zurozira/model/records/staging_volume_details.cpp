/*
 * Builds the comma-separated list of a volume's further names; the uuid must be set first, because
 * names already in the list are not compared again.
 */
#include "hostagents/zurozira/model/records/staging_volume_details.h"

#include "rux/common/utils/string_utils.h"

void StagingVolumeDetails::addOtherNames(const std::vector<std::string>& names)
{
    for (const std::string& name : names) {
        if (equalsNoCase(name, uuid_))
            continue;
        if (!otherNames_.empty())
            otherNames_ += ',';
        otherNames_ += name;
    }
}

#pragma once
// What the tests of the app-aware mount give the restore service: an image's metadata file and provisioning
// options.
#include "hostagents/zurozira/model/records/name_value_collection.h"
#include "hostagents/zurozira/oracle/oracle_backup_metadata.h"

#include <map>
#include <memory>
#include <sstream>
#include <string>

namespace oracle_testing {

inline std::shared_ptr<std::iostream> imageMetadata(const std::string& sid)
{
    OracleBackupMetadata metadata;
    metadata.setSid(sid);
    std::string text;
    metadata.toXml(text);
    return std::make_shared<std::stringstream>(text);
}

inline NameValueCollection collectionOf(const std::map<std::string, std::string>& values)
{
    NameValueCollection collection;
    for (const auto& [name, value] : values)
        collection.add(name, value);
    return collection;
}

} // namespace oracle_testing

/*
 * Turns the SQL Server writer's metadata file into an XML tree and looks up in it the files that
 * belong to one database. The caller holds the tree between the two steps: getWriterMetadata fills
 * the shared pointer, and findApplicationFiles walks it, once for each database if need be,
 * without changing it.
 */
#include "hostagents/zurozira/sqlserver/sql_writer_metadata.h"

#include "hostagents/zurozira/common/read_open_file.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include "rux/common/utils/encoding.h"
#include "rux/common/utils/string_utils.h"

#include <iostream>

namespace {

constexpr const char* kSqlServerWriterKey = "SQLServer";

} // namespace

// On -1 the caller's document keeps its former value. An empty file resets it and still returns 0,
// so success does not promise a tree; findApplicationFiles answers a null one with a logged error.
int getWriterMetadata(const AppService::OpenFiles& metadataFiles, std::shared_ptr<XmlCommand>& document)
{
    auto entry = metadataFiles.find(kSqlServerWriterKey);
    if (entry == metadataFiles.end()) {
        LOG_WARN("getWriterMetadata - SQL Server Writer Metadata file not found\n");
        return -1;
    }
    std::string content;
    const int result = readOpenFile(entry->second.get(), content);
    if (result != 0) {
        LOG_WARN("getWriterMetadata - Failed to read SQLServer metadata file %d\n", result);
        return -1;
    }
    const std::string text = ansiToUtf8(content);
    if (text.empty()) {
        document.reset();
        return 0;
    }
    auto parsed = std::make_shared<XmlCommand>();
    parsed->parse(text);
    document = parsed;
    return 0;
}

// Found paths are appended, and the result only tells whether the vector holds anything, so pass
// it in empty.
bool findApplicationFiles(const std::string& databaseName, const std::string& logicalPath,
                          const std::shared_ptr<XmlCommand>& document, std::vector<std::string>& files)
{
    LOG_TRACE("Finding files used by app: %s, path: %s\n", databaseName, logicalPath);
    if (!document) {
        LOG_ERROR("Invalid writer metadata. Metadata: %s\n", std::string());
    } else {
        for (const XmlCommand* locations = document->firstChild; locations; locations = locations->nextSibling) {
            if (!equalsNoCase(locations->name, "BACKUP_LOCATIONS"))
                continue;
            for (const XmlCommand* component = locations->firstChild; component; component = component->nextSibling) {
                std::string name;
                if (!component->lookupAttribute("componentName", name) || !equalsNoCase(name, databaseName))
                    continue;
                // An empty logicalPath accepts the first component with the database's name.
                if (!logicalPath.empty() && !equalsNoCase(component->getAttribute("logicalPath"), logicalPath))
                    continue;
                for (const XmlCommand* fileSet = component->firstChild; fileSet; fileSet = fileSet->nextSibling) {
                    const std::string path = fileSet->getAttribute("path");
                    // Path "D:\data" and filespec "a.mdf" give "D:\data\a.mdf"; an entry lacking
                    // either one is passed over.
                    const std::string spec = fileSet->getAttribute("filespec");
                    if (!path.empty() && !spec.empty())
                        files.push_back(path + "\\" + spec);
                }
                // At most one component is taken from each BACKUP_LOCATIONS element.
                break;
            }
        }
    }
    for (const std::string& file : files)
        LOG_DEBUG("Found file for AppName: %s, FileName: %s\n", databaseName, file);
    return !files.empty();
}

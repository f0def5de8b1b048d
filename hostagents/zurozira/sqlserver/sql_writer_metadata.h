#pragma once
// The SQL Server writer's metadata document as the backup saved it: where the restore side finds each database's
// files as they were at backup time.
#include "hostagents/zurozira/vss/restore/app_service.h"

#include <memory>
#include <string>
#include <vector>

class XmlCommand;

// The restore's metadata-file map's entry "SQLServer" (exact case), read whole and parsed: 0 with `document` set
// (null when the file is empty), or -1 with a WARN line when there is no such entry or it cannot be read.
int getWriterMetadata(const AppService::OpenFiles& metadataFiles, std::shared_ptr<XmlCommand>& document);

// Appends the database's files (folder + "\" + file specification, in document order) from the first component of
// each BACKUP_LOCATIONS element whose name is the database's (and, when a logical path is given, whose logical
// path is that one), both without regard to case. True when `files` is not empty afterwards.
bool findApplicationFiles(const std::string& databaseName, const std::string& logicalPath,
                          const std::shared_ptr<XmlCommand>& document, std::vector<std::string>& files);

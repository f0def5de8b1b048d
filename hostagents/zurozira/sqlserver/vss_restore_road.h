#pragma once
// The VSS restore of one SQL Server database from saved backup metadata, on a host and instance that may differ
// from the backed-up ones: the saved backup components document cut down to that one database on the target
// instance, the components of a database the instance does not know yet, and the restore through the SQL Server
// writer with the name and folder mappings of the database's files on the mounted volumes.
#include "hostagents/zurozira/sqlserver/vss_restore_options.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class Application;
class VssRequestor;

// The document to restore with. With use-metadata the saved one as it is; otherwise one writer with the
// database's one component (the last writer that has one), its logical path the target instance, also written
// beside the saved file with "-mod" appended. Empty when no component matched or the file cannot be read.
std::string rewriteBackupMetadata(const VssRestoreOptions& options, const std::string& backupMetadataFile);

// Makes the requestor of one restore; the restore releases it at its end.
using VssRequestorFactory = std::function<std::unique_ptr<VssRequestor>()>;

// Restores the applications through a new requestor handed the document: validated, prepared with the new name
// and the folder mapping, the database files copied out of the image when asked, and completed. True when every
// step succeeded and, with copy-files, every file was copied (the writer is told that no file was restored when
// the copy failed).
bool restoreDatabase(const VssRestoreOptions& options, const std::string& document,
                     const std::vector<std::shared_ptr<Application>>& applications,
                     const VssRequestorFactory& makeRequestor);

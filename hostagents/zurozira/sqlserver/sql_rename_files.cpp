// Renaming the files of mounted databases (sql_rename_files.h). Every name reaches SQL Server quoted: database
// names as bracketed identifiers, logical and physical file names as Unicode literals. The scripts are the agent's
// own files, readable by the account sqlcmd runs as, and deleted after their run.
#include "hostagents/zurozira/sqlserver/sql_rename_files.h"

#include "hostagents/platform/file_system.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/cluster/cluster.h"
#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/model/records/name_value_collection.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"
#include "hostagents/zurozira/sqlserver/sql_mount_plan.h"
#include "hostagents/zurozira/sqlserver/sql_mount_preparation.h"
#include "hostagents/zurozira/sqlserver/sql_names.h"
#include "hostagents/zurozira/sqlserver/sql_writer_metadata.h"

#include "rux/common/utils/string_utils.h"

#include <set>

namespace {

// Gives the files of mounted SQL Server databases their final folders and names.
// renameSqlDatabaseFiles prepares the work: it finds each database's original and mounted files,
// settles the new name and records staged and final paths. renameDatabaseFiles then has
// offlineDatabases release the files, plans the moves and statements, moves the files, runs the
// script and compares the listing with the plan. The steps are tied together by position:
// applications and newNames run in parallel, and the owner's flat list of staged files follows the
// order of the applications' target file lists. This code reports a failure while original or
// mounted files are being looked up.
constexpr int kSqlRenameFilesMountFailed = 5483;

bool isSqlDatabase(const std::shared_ptr<Application>& application)
{
    return application && equalsNoCase(application->getType(), VssWriterNames::kSqlServerWriter);
}

// The name the database's files carry now: the one the renaming recorded, else its own.
std::string currentName(const std::shared_ptr<Application>& application)
{
    auto vss = std::dynamic_pointer_cast<VssApplication>(application);
    // An application of another class, or one with no recorded original name, falls back to the
    // database part of its own name. The caller has already passed isSqlDatabase, so the pointer
    // is not null here.
    if (vss && !vss->getOriginalName().empty())
        return vss->getOriginalName();
    return getDatabaseName(application->getName());
}

std::vector<std::string> targetFileList(const std::shared_ptr<Application>& application)
{
    // An application that is not a VssApplication yields an empty list: its database then gets no
    // moves and no MODIFY FILE, just SET ONLINE.
    auto vss = std::dynamic_pointer_cast<VssApplication>(application);
    return vss ? vss->getTargetFileList() : std::vector<std::string>();
}

// The logical name SQL Server gives the physical file (letter case ignored); empty when it lists none.
std::string logicalNameOf(const std::map<std::string, std::string>& logicalNames, const std::string& physical)
{
    // The map orders its keys with letter case significant, so a find could miss a path that
    // differs in case alone; hence the scan over the entries.
    for (const auto& [path, name] : logicalNames)
        if (equalsNoCase(path, physical))
            return name;
    return std::string();
}

std::string joined(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

// One file of the renaming, decided before anything moves.
struct FileMove {
    // Where the file lies before the move; also the key under which its logical name is looked up.
    std::string staged;
    std::string finalPath;
    // Set for a "*" entry. Its finalPath is the folder itself, and it still takes up one slot of
    // the staged list.
    bool container = false;
};

} // namespace

int offlineDatabases(SQLAppService& service, const AppService::ApplicationList& applications,
                     const std::vector<std::string>& newNames, const std::string& server, const std::string& userName,
                     const std::string& password)
{
    // The fixed language keeps the server's messages in English whatever the log-on's default is;
    // the output is examined by sqlOutputShowsError further down.
    std::string script = "SET LANGUAGE us_english;\nUSE master;\nGO\n";
    for (size_t i = 0; i < applications.size() && i < newNames.size(); ++i) {
        if (!isSqlDatabase(applications[i]))
            continue;
        // sqlcmd reads a script line by line and takes GO on a line of its own as the end of a
        // batch, so a line break could split the statement even inside brackets. One such name
        // stops the call before a script is written.
        if (!fitsSqlScriptLine(newNames[i])) {
            LOG_WARN("offlineDatabases: the database name %s holds a line break or control character\n", newNames[i]);
            return -1;
        }
        // SQL Server holds the files of an online database open, so they cannot be moved until it
        // is offline. ROLLBACK IMMEDIATE ends open transactions instead of waiting for them.
        script += "ALTER DATABASE [" + escapeSqlName(newNames[i]) + "] SET OFFLINE WITH ROLLBACK IMMEDIATE;\n";
    }
    script += "GO\n";
    const std::string path = writeSqlScript(script, userName);
    if (path.empty()) {
        LOG_WARN("offlineDatabases: failed to open script file to write");
        return -1;
    }
    LOG_INFO("offlineDatabases: launching script %s Content: %s\n", path, script);
    std::string output;
    const int result = service.runSQLCommand(SqlCommand::script(server, path), userName, password, output,
                                             SQLAppService::kQuerySeconds, 0);
    // Deleted before the result is looked at, so the returns below need no clean-up of their own.
    platform::deleteFileW(platform::fromUtf8(path));
    if (result == SQLAppService::kSqlRefused) {
        LOG_WARN("offlineDatabases: authentication failed while offlining database %s\n", joined(newNames));
        return result;
    }
    if (result != SQLAppService::kSqlSucceeded) {
        LOG_WARN("offlineDatabases: offline database failed with error %d\n", result);
        return result;
    }
    // A successful run may still have printed something. Output alone is no failure, as SQL Server
    // also reports rolled-back transactions there; the text decides between 0 and -1.
    if (output.empty())
        return 0;
    LOG_INFO("offlineDatabases: offline database script returned %s\n", output);
    return sqlOutputShowsError(output) ? -1 : 0;
}

int renameDatabaseFiles(SQLAppService& service, const AppService::ApplicationList& applications,
                        const std::vector<std::string>& newNames, const std::string& server,
                        const std::string& userName, const std::string& password)
{
    // Must come first: the moves further down need the files released. A failure here returns with
    // no file moved.
    if (int code = offlineDatabases(service, applications, newNames, server, userName, password); code != 0) {
        LOG_WARN("renameDatabaseFiles: offlineDatabases failed %d\n", code);
        return code;
    }
    std::map<std::string, std::vector<std::string>> filesByDatabase;
    std::map<std::string, std::string> logicalNames;
    // Read before the moves, while SQL Server still lists the staged paths, because those are the
    // keys the logical names are found by.
    if (int code = service.getSQLFiles(server, userName, password, filesByDatabase, logicalNames); code != 0) {
        LOG_WARN("renameDatabaseFiles: Failed to find database files error %d", code);
        return code;
    }

    // Every move and every statement is decided first: a file that cannot be named, or a script that cannot be
    // written, stops the renaming before any file has moved.
    AppServiceOwner* owner = service.getOwner();
    // One flat list for all the databases. Without an owner it is empty, and the first target path
    // asked for then ends the renaming with -1.
    std::vector<std::string> staged = owner ? owner->ownerTargetFiles() : std::vector<std::string>();
    std::string script = "SET LANGUAGE us_english;\nSET NOCOUNT ON;USE master;\nGO\n";
    std::vector<std::vector<FileMove>> moves;
    std::map<std::string, std::vector<std::string>> expected;
    size_t index = 0;
    for (size_t i = 0; i < applications.size() && i < newNames.size(); ++i) {
        // Added before the type check, so a skipped application has an empty entry and moves[i]
        // stays in step with applications[i] and newNames[i].
        moves.emplace_back();
        if (!isSqlDatabase(applications[i]))
            continue;
        const std::string& newName = newNames[i];
        const std::string escaped = escapeSqlName(newName);
        const std::string oldName = currentName(applications[i]);
        if (!fitsSqlScriptLine(newName)) {
            LOG_WARN("renameDatabaseFiles: the database name %s holds a line break or control character\n", newName);
            return -1;
        }
        expected[newName];
        for (const std::string& given : targetFileList(applications[i])) {
            // Each target path uses up one staged entry, containers included, and index runs on
            // from one database to the next. A staged list that is too short is noticed here,
            // before a move.
            if (index >= staged.size()) {
                LOG_WARN("renameDatabaseFiles: no staged file for %s of the database %s\n", given, newName);
                return -1;
            }
            FileMove move;
            move.staged = staged[index++];
            // Splits at the last backslash: D:\data\sales.mdf gives the folder D:\data and the
            // file name sales.mdf.
            const size_t slash = given.rfind('\\');
            const std::string folder = slash == std::string::npos ? std::string() : given.substr(0, slash);
            const std::string fileName = slash == std::string::npos ? given : given.substr(slash + 1);
            // For D:\data\fs\* the expected path is D:\data\fs. No MODIFY FILE is written for it,
            // but the entry joins the moves so that their count matches the staged slots used.
            if (fileName == "*") {
                move.container = true;
                move.finalPath = folder;
                expected[newName].push_back(folder);
                moves.back().push_back(move);
                continue;
            }
            // With the old name sales and the new name sales_test, D:\data\sales.mdf becomes
            // D:\data\sales_test.mdf.
            move.finalPath = folder + "\\" + renamedFileName(fileName, oldName, newName);
            const std::string logical = logicalNameOf(logicalNames, move.staged);
            // MODIFY FILE addresses a file by its logical name, so a staged path SQL Server does
            // not list cannot be redirected. Both texts also have to fit on one script line.
            if (logical.empty() || !fitsSqlScriptLine(logical) || !fitsSqlScriptLine(move.finalPath)) {
                LOG_WARN("renameDatabaseFiles: SQL Server lists no file %s for the database %s\n", move.staged,
                         newName);
                return -1;
            }
            expected[newName].push_back(move.finalPath);
            // For an offline database this changes just the path in SQL Server's catalog, not the
            // file on disk; the move is done separately below.
            script += "ALTER DATABASE [" + escaped + "] MODIFY FILE(NAME = " + quoteSqlLiteral(logical) +
                      " , FILENAME = " + quoteSqlLiteral(move.finalPath) + ");\n";
            moves.back().push_back(move);
        }
        // Stands after the database's MODIFY FILE statements, since going online opens the files
        // at the recorded paths. For the same reason the script runs after the moves.
        script += "ALTER DATABASE [" + escaped + "] SET ONLINE;\n";
    }
    script += "GO\n";
    const std::string scriptPath = writeSqlScript(script, userName);
    if (scriptPath.empty()) {
        LOG_WARN("renameDatabaseFiles: failed to open script file to write");
        return -1;
    }
    // From here on the script file exists, so each way out has to call this; the two early returns
    // in the move loop do so themselves.
    auto dropScript = [&scriptPath] { platform::deleteFileW(platform::fromUtf8(scriptPath)); };

    // Starts again at zero: the moves were collected in the order the staged entries were taken,
    // so counting them, containers too, leads back to the same slots.
    index = 0;
    for (size_t i = 0; i < moves.size(); ++i) {
        for (const FileMove& move : moves[i]) {
            const size_t at = index++;
            if (move.container)
                continue;
            const std::string folder = move.finalPath.substr(0, move.finalPath.rfind('\\'));
            // Skips a drive root, which needs no creating: D:\sales.mdf gives the folder D:, two
            // characters long, while D:\a has four and is made.
            if (folder.size() > 3) {
                const int32_t error = makeTargetFolder(folder);
                if (error != 0) {
                    const SystemError system(error);
                    LOG_WARN("Failed to create directory: %s. error: %s\n", folder, system.message());
                    std::string text = "Failed to create target directory " + folder + ". Error: " + system.message();
                    text += clusterStorageHint(folder, "target directory", "target directory", "renameDatabaseFiles");
                    service.setErrorMsg(text);
                    dropScript();
                    return error;
                }
            }
            // A file already at its final path, letter case aside, stays put. The flags of 0 ask
            // for a plain move: Windows then neither replaces an existing target nor copies to
            // another volume, and the call fails instead.
            if (!equalsNoCase(move.staged, move.finalPath) &&
                !platform::moveFileExW(platform::fromUtf8(move.staged), platform::fromUtf8(move.finalPath), 0)) {
                const SystemError system;
                LOG_WARN("renameDatabaseFiles: Failed to rename db filename from %s to %s of the database %s with "
                         "error message: %s\n",
                         move.staged, move.finalPath, newNames[i], system.message());
                dropScript();
                return -1;
            }
            // Keeps the slot equal to where the file now lies; the owner receives the updated list
            // after each database that has entries.
            staged[at] = move.finalPath;
        }
        if (owner && !moves[i].empty())
            owner->storeOwnerTargetFiles(staged);
    }

    LOG_INFO("renameDatabaseFiles: launching script %s Content: %s\n", scriptPath, script);
    std::string output;
    const int result = service.runSQLScript(scriptPath, server, userName, password, output);
    dropScript();
    // A refused log-on ends the work here. For other results the listing below decides, by whether
    // SQL Server shows the expected paths.
    if (result == SQLAppService::kSqlRefused) {
        LOG_DEBUG("renameDatabaseFiles: authentication failed while renaming databases\n");
        return result;
    }
    if (!output.empty())
        LOG_INFO("renameDatabaseFiles: attach script returned %s\n", output);

    // Emptied so that entries from before the moves cannot satisfy the check.
    filesByDatabase.clear();
    logicalNames.clear();
    if (int code = service.getSQLFiles(server, userName, password, filesByDatabase, logicalNames); code != 0)
        return code;
    // The loop does not stop at the first missing path, so each one is logged before -1 is
    // returned.
    int check = 0;
    for (const auto& [name, paths] : expected) {
        std::vector<std::string> listed;
        for (const auto& [database, files] : filesByDatabase)
            if (equalsNoCase(database, name))
                listed.insert(listed.end(), files.begin(), files.end());
        for (const std::string& path : paths) {
            bool found = false;
            for (const std::string& file : listed)
                found = found || equalsNoCase(file, path);
            if (!found) {
                LOG_WARN("renameDatabaseFiles: Database %s expected renamed file %s not found\n", name, path);
                check = -1;
            }
        }
    }
    return check;
}

int SQLAppService::renameSqlDatabaseFiles(const ApplicationList& applications, const VolumeSetList& volumeSets,
                                          const OpenFiles& configFiles, const NameValueCollection& provisioningOptions,
                                          MountedApplicationMap&, bool keepNames, bool, const std::string&)
{
    const std::string consistencyGroup = provisioningOptions.getValue("ConsistencyGroupName", "");
    const std::string dbName = provisioningOptions.getValue("dbname", "");
    const std::string userName = provisioningOptions.getValue("username", "");
    const std::string protectedPassword = provisioningOptions.getValue("password", "");
    const std::string password = protectedPassword.empty() ? std::string() : decryptString(protectedPassword);
    // A consistency group counts only when no single database name is given; dbname takes
    // precedence.
    const bool groupMode = !consistencyGroup.empty() && dbName.empty();

    ApplicationList databases;
    for (const std::shared_ptr<Application>& application : applications)
        if (application && application->getType() == VssWriterNames::kSqlServerWriter)
            databases.push_back(application);
    if (databases.empty())
        return 0;

    std::string server = getServerName(upperCased(trimSpace(provisioningOptions.getValue("sqlinstance", ""))));
    const RestoreLocations locations = getOwner() ? getOwner()->ownerRestoreLocations() : RestoreLocations();
    // With no new name, no group and no restore locations there is nothing to rename, so the
    // mounted databases are left as they are.
    if (dbName.empty() && !groupMode && !locations.isSet())
        return 0;

    std::shared_ptr<XmlCommand> metadata;
    if (getWriterMetadata(configFiles, metadata) != 0) {
        setErrorMsg("Failed to find Writer Metadata file.");
        return kSqlRenameFilesMountFailed;
    }
    SqlMountMap mountMap;
    populateMountMap(volumeSets, mountMap);
    const std::shared_ptr<Cluster> cluster = Cluster::getInstance(false);

    ApplicationList renamed;
    std::vector<std::string> newNames;
    std::vector<std::string> stagedFiles;
    std::set<std::string> treated;
    std::map<std::string, std::string> directoryMapping;
    std::map<std::string, std::string> fileMap;
    for (const std::shared_ptr<Application>& application : databases) {
        const std::string databaseName = getDatabaseName(application->getName());
        const std::string instancePath = sqlLogicalPath(application->getFullPath());
        const std::string missing = "Failed to find original files for application " + application->getName() +
                                    " of type " + application->getType();
        std::vector<std::string> files;
        // The writer metadata supplies the paths the files had at backup time; getMountedFiles
        // then finds their mounted counterparts. A failure of either ends the loop before
        // renameDatabaseFiles has sent a statement.
        if (!findApplicationFiles(databaseName, instancePath, metadata, files)) {
            LOG_WARN("renameSqlDatabaseFiles - Failed to find original files for app %s path %s\n",
                     application->getName(), application->getPath());
            setErrorMsg(missing);
            return kSqlRenameFilesMountFailed;
        }
        std::vector<std::string> mountedFiles;
        if (getMountedFiles(*this, files, mountMap, mountedFiles, directoryMapping, fileMap) != 0) {
            LOG_WARN("renameSqlDatabaseFiles - Failed to find mounted files for app %s path %s\n",
                     application->getName(), application->getPath());
            setErrorMsg(missing);
            return kSqlRenameFilesMountFailed;
        }
        setPermissionOnFiles(mountedFiles, treated);
        const std::string newName = mountTargetName(databaseName, provisioningOptions, keepNames);

        // On a cluster the name of the matching clustered instance replaces the server name, and
        // the later databases and the renaming itself use it too.
        if (cluster)
            if (auto clustered = findClusteredSqlInstance(*cluster, server, "renameSqlDatabaseFiles"))
                server = clustered->name;
        newNames.push_back(newName);

        // Fills both lists in step, one entry for each original file. Without restore locations
        // this is skipped, and renameDatabaseFiles works from what the application and the owner
        // already hold.
        if (locations.isSet()) {
            std::vector<std::string> finalFiles;
            for (const std::string& file : files) {
                const std::string finalPath = finalFilePath(locations, file);
                // True for a path ending in \*. The size test comes first because size() - 2 would
                // wrap around on a shorter text.
                const bool container = file.size() >= 2 && file.compare(file.size() - 2, 2, "\\*") == 0;
                finalFiles.push_back(finalPath);
                // A container is not moved later, so its staged entry is already the final path.
                stagedFiles.push_back(container ? finalPath : relocatedFilePath(locations, file, true));
            }
            // Stored again on each pass with the entries of the databases so far, so the last pass
            // leaves the full list in database order, as renameDatabaseFiles reads it.
            if (AppServiceOwner* owner = getOwner())
                owner->storeOwnerTargetFiles(stagedFiles);
            if (auto vss = std::dynamic_pointer_cast<VssApplication>(application)) {
                vss->setTargetFileList(finalFiles);
                // Recorded so that currentName returns the name the files still carry, which is
                // the part replaced in each file name.
                vss->setOriginalName(databaseName);
            }
        }
        renamed.push_back(application);
    }

    const int result = renameDatabaseFiles(*this, renamed, newNames, server, userName, password);
    if (result != 0) {
        LOG_ERROR("renameSqlDatabaseFiles - Failed to rename the database files\n");
        setErrorMsg("Failed to rename the database files.");
        if (locations.isSet()) {
            // The databases are dealt with before the files are deleted, since SQL Server keeps
            // the files of an attached online database open. A database that cannot be detached is
            // logged, and the loop goes on with the next.
            for (const std::string& name : newNames) {
                if (deleteDatabase(name, server, userName, password, false, false))
                    LOG_DEBUG("renameSqlDatabaseFiles - detached database name %s path %s\n", name, server);
                else
                    LOG_WARN("renameSqlDatabaseFiles - Failed to detach database name %s path %s\n", name, server);
            }
            deleteFiles(stagedFiles);
        }
    }
    // Moved files left their "tal" staging folders behind, and a failure leaves them without files.
    removeTargetDirectories();
    // The code from renameDatabaseFiles is passed on unchanged, so a caller can still tell a
    // refused log-on from other failures.
    return result;
}

/*
 * Turns the command line into the fields of the options object and writes those fields to the log.
 * Parsing binds each option to its field, so the values arrive there directly, and a completeness
 * check then decides between going on (0) and showing the usage (1). The logging method reads the
 * same fields later, so it shows what parsing left in them.
 */
#include "hostagents/zurozira/sqlserver/vss_restore_options.h"

#include "hostagents/zurozira/core/talvoro_logger.h"

#include <boost/program_options.hpp>

#include <iostream>
#include <sstream>

namespace po = boost::program_options;

namespace {

// Help text is wrapped at 80 characters, at least 40 of them kept for the description. Boost
// asserts that the second number is below the first minus one.
constexpr unsigned kLineLength = 80;
constexpr unsigned kDescriptionColumn = 40;

const char* const kUsage = "Usage: vssrestore [options] -appname <application name>\n"
                           "   --appname <application name>   The name of application to be restore\n"
                           " Options:\n";

// A flag given twice is as much an error as a text given twice.
po::typed_value<bool>* flag(bool& target)
{
    // The switch carries a default of false, so a flag left out overwrites its field with false,
    // whatever the caller had put there. A text option left out keeps the field's earlier value.
    // The options description takes ownership of the returned pointer.
    po::typed_value<bool>* value = po::bool_switch(&target);
    value->zero_tokens();
    return value;
}

const char* trueOr(bool value, const char* otherwise) { return value ? "True" : otherwise; }

} // namespace

int parseVssRestoreOptions(VssRestoreOptions& options, int argc, char** argv)
{
    // Options marked composing may be repeated: "--mount-path A --mount-path B" gives both paths
    // in that order. A repeated single text, such as two --appname, is an error.
    po::options_description user("User options", kLineLength, kDescriptionColumn);
    // clang-format off
    user.add_options()
        ("dry-run", flag(options.dryRun), "dry run only, no restore is done")
        ("help", "this help")
        ("recover", flag(options.recover), "recover db after restore")
        ("readonly", flag(options.readOnly), "mark the db readonly")
        ("appname", po::value(&options.databaseName), "application name to restore")
        ("mount-path", po::value(&options.mountPaths)->composing(), "mount point for restore")
        ("file", po::value(&options.files)->composing(), "file paths for restore")
        ("verbose", flag(options.verbose), "verbose logging")
        ("username", po::value(&options.userName), "username for restore")
        ("password", po::value(&options.password), "password for restore")
        ("writer-metadata", po::value(&options.writerMetadataFile), "writer metadata file name")
        ("backup-metadata", po::value(&options.backupMetadataFile), "backup metadata file name")
        ("copy-files", flag(options.copyFiles), "copy files to target locations")
        ("sql-instance", po::value(&options.sqlInstance), "name of sql instance to restore to")
        ("sqlauthentication", flag(options.sqlAuthentication), "use SQL authentication")
        ("attach", flag(options.attach), "attach database")
        ("new-name", po::value(&options.newName), "new database name")
        ("new-location", po::value(&options.newLocation), "new database location");
    po::options_description debug("Debug options", kLineLength, kDescriptionColumn);
    debug.add_options()
        ("debug", flag(options.debug), "turn on debugging")
        ("use-metadata", flag(options.useMetadata), "Don't modify metadata files");
    // clang-format on
    po::options_description all;
    // Parsing knows both groups, but the help prints only the user group, so the debug options
    // work without being listed.
    all.add(user).add(debug);

    po::variables_map given;
    try {
        // Every option is long: a single dash (as "-appname") names none of them.
        po::store(po::command_line_parser(argc, argv).options(all).style(po::command_line_style::unix_style).run(),
                  given);
        // Storing converts and checks the values, and only this call writes them to the fields. A
        // command line that fails to parse therefore leaves the options as they were.
        po::notify(given);
    } catch (const std::exception& error) {
        std::cerr << "Error: " << error.what() << "\n" << kUsage;
        return 1;
    }

    // The test looks at the fields, so an empty text counts as missing. With --attach the backup
    // metadata may be absent, and one --file can stand in for a mount path.
    const bool complete = !options.databaseName.empty() && !options.sqlInstance.empty() &&
                          !options.writerMetadataFile.empty() &&
                          (options.attach || !options.backupMetadataFile.empty()) &&
                          (!options.mountPaths.empty() || !options.files.empty());
    if (!complete) {
        LOG_ERROR("One or more parameters are invalid. Check usage below.\n");
        LOG_ERROR("appname, sql-instance, writer-metadata, mount-path parameters are required.\n");
        LOG_ERROR("backup-metadata parameter must be specified for restore. It can be omitted when --attach is "
                  "specified.\n");
    }
    // Counting works for help because it has no default; a flag made by the helper above would
    // count as present even when left out. A complete command line with --help also returns 1.
    if (!complete || given.count("help")) {
        std::cerr << kUsage << user << "\n";
        return 1;
    }
    return 0;
}

// The password is not among the values written here.
void VssRestoreOptions::logOptions() const
{
    LOG_INFO("\n\n");
    // A line of 146 dashes sets this run apart from earlier text in the log.
    LOG_INFO("%s\n", std::string(146, '-'));
    LOG_INFO("Database Name: %s\n", databaseName);
    if (!newName.empty())
        LOG_INFO("Restore database with name: %s\n", newName);
    if (!newLocation.empty())
        LOG_INFO("Restore database to location: %s\n", newLocation);
    if (!sqlInstance.empty())
        LOG_INFO("SQL Server Instance: %s\n", sqlInstance);
    LOG_INFO("Restore type: %s\n", attach ? "Attach" : "Restore");
    LOG_INFO("Recover Database: %s\n", trueOr(recover, "Unspecified"));
    LOG_INFO("ReadOnly Database: %s\n", trueOr(readOnly, "Unspecified"));
    LOG_INFO("User Name: %s\n", userName.empty() ? std::string("Unspecified") : userName);
    LOG_INFO("SQL Authentication: %s\n", trueOr(sqlAuthentication, "False"));
    LOG_INFO("File Copy: %s\n", trueOr(copyFiles, "False"));
    for (const std::string& mountPath : mountPaths)
        LOG_INFO("Mount Path: %s\n", mountPath);
    if (!writerMetadataFile.empty())
        LOG_INFO("SQL Server Writer Metadata: %s\n", writerMetadataFile);
    if (!backupMetadataFile.empty())
        LOG_INFO("Backup Metadata: %s\n", backupMetadataFile);
    LOG_INFO("Use Metadata: %s\n", trueOr(useMetadata, "False"));
    LOG_INFO("Debug: %s\n", trueOr(debug, "False"));
    if (dryRun)
        LOG_INFO("Dry run: True\n");
}

// The datafile image copies of the options' tag under <destination>\datafile: level-0 and level-1 incremental merge,
// their catalog, cross-check and deletion by tag, and the image-copy queries.
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/oracle/rman_literals.h"
#include "hostagents/zurozira/oracle/rman_proxy.h"
#include "rux/common/utils/string_utils.h"

#include <cctype>

namespace {

// RMAN takes at most this many catalog commands in one run here: a long listing is split.
constexpr int kCatalogBatchSize = 9;

// True means the tag is refused, so callers leave on true, while quotedForRman below has the
// opposite sense. The tag is later put between single quotes in RMAN and SQL text without
// escaping, so this check has to come before any command text is built.
bool refusedTag(const char* method, const std::string& tag)
{
    if (isRmanTag(tag))
        return false;
    LOG_WARN("%s: refusing the tag '%s': not an RMAN tag", method, tag);
    return true;
}

bool quotedForRman(const char* method, const std::string& text, std::string& literal)
{
    if (rmanLiteral(text, literal))
        return true;
    LOG_WARN("%s: refusing '%s': a name RMAN cannot be told in one line", method, text);
    return false;
}

// Clears the caller's output along with the -1, so that text of an earlier run is not taken for
// the answer of a run that never started.
int32_t refusedRun(std::string& output)
{
    output.clear();
    return -1;
}

} // namespace

// Level "0" recovers first: the copies take in the level-1 backup of an earlier run, and the new
// level-1 backup waits for the next merge. Any other level backs up first, so the recover applies
// the backup just taken. Where no copy with the tag exists yet, RMAN makes the backup command
// create the image copy itself, and both commands must use one tag to find each other.
std::string RMANProxy::incrementalBackupCommands(const std::string& level) const
{
    const std::string& tag = options()->tag;
    const std::string recover = "recover copy of database with tag '" + tag + "';\n";
    const std::string backup =
        "backup incremental level 1 for recover of copy with tag '" + tag + "' database skip inaccessible;\n";
    return level == "0" ? recover + backup : backup + recover;
}

int32_t RMANProxy::runIncrementalMerge(const std::string& level, std::string& output)
{
    static const char* kMethod = "RMANProxy::runIncrementalMerge";
    std::string folder;
    // Both values are checked before any text is built, and the folder goes on in its quoted form,
    // not as the raw path.
    if (refusedTag(kMethod, options()->tag) || !quotedForRman(kMethod, getDatafileDirectory(), folder))
        return refusedRun(output);
    const std::string channels = allocateChannels("%U", "d", folder, false);
    std::string text = "run {\n" + getMaxCorruptCommands() + channels + incrementalBackupCommands(level);
    // Channels are released only if some were allocated, since a release must name a channel of
    // the same run.
    if (!channels.empty())
        text += releaseChannels("d", false);
    return runCommandFile("r_level" + level + ".rcv", text + "}", output);
}

int32_t RMANProxy::backupLevel0(std::string& output) { return runIncrementalMerge("0", output); }

int32_t RMANProxy::backupLevel1(std::string& output) { return runIncrementalMerge("1", output); }

// RESTORE VALIDATE reads the backups a restore would use and writes no datafile, so it can run
// beside a working database.
int32_t RMANProxy::restoreValidate(std::string& output)
{
    return runCommandFile("r_restorevalidate.rcv",
                          "run {\nallocate channel d1 device type disk;\nrestore validate database;\n"
                          "release channel d1;\n}",
                          output);
}

int32_t RMANProxy::validateRestore(std::string& output) { return restoreValidate(output); }

int32_t RMANProxy::catalogDatafileCopies(std::string& output)
{
    return catalogStartWith(getDatafileDirectory(), output);
}

// RMAN takes the text as the beginning of file names, subfolders included. NOPROMPT is needed
// because no one is there to confirm the list it found.
int32_t RMANProxy::catalogStartWith(const std::string& folder, std::string& output)
{
    std::string literal;
    if (!quotedForRman("RMANProxy::catalogStartWith", folder, literal))
        return refusedRun(output);
    return runCommandFile("r_catdir.rcv", "run {\ncatalog start with '" + literal + "' NOPROMPT;\n}", output);
}

// UNCATALOG removes only RMAN's records of the copies; the files stay on disk and can be cataloged
// again.
int32_t RMANProxy::uncatalogImageCopies(std::string& output)
{
    if (refusedTag("RMANProxy::uncatalogImageCopies", options()->tag))
        return refusedRun(output);
    return runCommandFile("r_uncatbackup.rcv", "run {\nchange copy tag '" + options()->tag + "' uncatalog;\n}",
                          output);
}

// Without commands no run is started and the output keeps its earlier text, so
// catalogImageCopiesAsLevel0 may make its closing call with nothing left to catalog.
int32_t RMANProxy::runCatalogBatch(const std::string& commands, std::string& output)
{
    if (commands.empty())
        return 0;
    return runCommandFile("r_catlevel0batch.rcv", "run {\n" + commands + "\n}", output);
}

// Asks the database for the copies of the tag, keeps those inside the datafile folder and catalogs
// them again as level 0 in runs of at most nine: 20 copies make runs of 9, 9 and 2. Later runs go
// on after a failed one, and the first failure is what the caller gets.
int32_t RMANProxy::catalogImageCopiesAsLevel0(std::string& output)
{
    static const char* kMethod = "RMANProxy::catalogImageCopiesAsLevel0";
    std::string listing;
    if (const int32_t result = listImageCopies(options()->tag, listing); result != 0) {
        output = listing;
        return result;
    }
    // A query that worked but printed nothing also counts as a failure, as there is no copy to
    // make a level 0 of.
    if (listing.empty())
        return -1;
    // A copy is a file inside the folder: a sibling whose name merely begins the same is not one.
    const std::string folder = getDatafileDirectory() + "\\";
    std::string batch;
    int count = 0;
    int32_t firstFailure = 0;
    std::string failureOutput;
    // A failed run is the operation's result even when later runs succeed: its copies stay uncataloged.
    const auto runBatch = [&]() {
        const int32_t result = runCatalogBatch(batch, output);
        if (result != 0 && firstFailure == 0) {
            firstFailure = result;
            failureOutput = output;
        }
        // Reset after a failed run too, or its commands would be sent again with the next batch.
        batch.clear();
        count = 0;
    };
    for (std::string line : textLinesOf(listing)) {
        // A full batch runs only when a further line arrives; the call after the loop takes
        // whatever is left.
        if (count == kCatalogBatchSize)
            runBatch();
        // SQL*Plus can pad a row with blanks, which would become part of the file name. The cast
        // is needed because isspace is undefined for negative char values.
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
            line.pop_back();
        std::string literal;
        if (!beginsWithIgnoringCase(line, folder) || line.size() == folder.size())
            continue;
        // A copy that cannot be named to RMAN stays uncataloged, and the operation says so.
        if (!quotedForRman(kMethod, line, literal)) {
            if (firstFailure == 0)
                firstFailure = -1;
            continue;
        }
        batch += "catalog datafilecopy '" + literal + "' level 0;\n";
        ++count;
    }
    runBatch();
    // Each run overwrites the output, so the text belonging to the returned code is put back here.
    if (firstFailure != 0)
        output = failureOutput;
    return firstFailure;
}

int32_t RMANProxy::crosscheckByTag(const std::string& kind, std::string& output)
{
    // The kind is written into the commands as it is, so only the two words that fit both of them
    // are let through.
    if (kind != "backup" && kind != "copy") {
        LOG_WARN("RMANProxy::crosscheckByTag: refusing the kind '%s'", kind);
        return refusedRun(output);
    }
    if (refusedTag("RMANProxy::crosscheckByTag", options()->tag))
        return refusedRun(output);
    const std::string tag = options()->tag;
    // The cross-check has to come first: it marks as expired the entries whose files are gone, and
    // the delete then removes just those.
    return runCommandFile("r_crosschk.rcv",
                          "run {\nallocate channel d1 device type disk;\ncrosscheck " + kind + " tag '" + tag +
                              "';\ndelete noprompt expired " + kind + " tag '" + tag + "';\nrelease channel d1;\n}",
                          output);
}

int32_t RMANProxy::deleteBackupsByTag(const std::string& tags, std::string& output)
{
    static const char* kMethod = "RMANProxy::deleteBackupsByTag";
    if (refusedTag(kMethod, options()->tag))
        return refusedRun(output);
    std::string text =
        "run {\nallocate channel d1 device type disk;\ndelete noprompt backup tag='" + options()->tag + "';\n";
    for (const std::string& line : textLinesOf(tags)) {
        if (line.empty())
            continue;
        // One bad line refuses the whole call, the options' own tag included, because nothing has
        // been run by then.
        if (refusedTag(kMethod, line))
            return refusedRun(output);
        text += "delete noprompt backupset tag='" + line + "';\n";
    }
    return runCommandFile("r_delbackup.rcv", text + "release channel d1;\n}", output);
}

int32_t RMANProxy::countImageCopies(const std::string& tag, std::string& output)
{
    if (refusedTag("RMANProxy::countImageCopies", tag))
        return refusedRun(output);
    // RMAN stores tags in upper case, so the given tag is raised to match; a lower-case one would
    // count nothing.
    return runSqlStatement("select count(*) from v$backup_files where file_type = 'DATAFILE' and backup_type = "
                           "'COPY' and tag = upper('" +
                               tag + "');",
                           output);
}

int32_t RMANProxy::listImageCopies(const std::string& tag, std::string& output)
{
    // Cleared before the check, so a refused tag gives an empty listing with its -1.
    output.clear();
    if (refusedTag("RMANProxy::listImageCopies", tag))
        return -1;
    return runSqlStatement("select fname from v$backup_files where file_type = 'DATAFILE' and backup_type = 'COPY' "
                           "and tag = upper('" +
                               tag + "');",
                           output);
}

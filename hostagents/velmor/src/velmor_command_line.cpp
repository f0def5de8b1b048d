// The first stage of option loading: the lists on standard input, the command line, the parameters file and the
// syntactic checks.
#include "hostagents/platform/files.h"
#include "hostagents/velmor/src/path_rules.h"
#include "hostagents/velmor/src/velmor_option_table.h"
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/velmor/win/exception_dump.h"
#include "hostagents/zurozira/common/xml_file_parser.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "rux/common/utils/encoding.h"
#include "rux/common/utils/string_utils.h"

#include <boost/program_options.hpp>
#include <libxml/tree.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace po = boost::program_options;

namespace {

// A failed check: its text is logged, the usage printed and 41 returned.
struct ArgumentError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Flushes at once: standard output into a pipe is buffered in blocks, and the agent learns how a
// run ended from that output.
void printToStandardOutput(const std::string& text)
{
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

// True only for a value that was really supplied. A default from the option table is stored in the
// map too, so thread-count can be read from it while this still returns false.
bool given(const po::variables_map& values, const char* name)
{
    auto found = values.find(name);
    return found != values.end() && !found->second.defaulted();
}

// An absent list option gives an empty list. The check comes first because reading a missing value
// with as<>() throws.
std::vector<std::string> listValue(const po::variables_map& values, const char* name)
{
    return given(values, name) ? values[name].as<std::vector<std::string>>() : std::vector<std::string>();
}

// Removes every "--read-stdin" (any case) from the arguments; whether there was one. The argument that moves into
// a removed one's place is not looked at, so "--read-stdin --read-stdin" leaves the second to be refused.
bool takeReadStdin(std::vector<std::string>& args)
{
    // With nothing behind the program name there is no switch to take.
    if (args.size() < 2)
        return false;
    bool seen = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (equalsNoCase(args[i], "--read-stdin")) {
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
            seen = true;
        }
    }
    return seen;
}

// Default thresholds of the eleven channels for the quiet, trace and debug switches.
void setAllThresholds(int level)
{
    for (int channel = 0; channel < LogChannel::COUNT; ++channel)
        TalvoroLogger::instance()->setLevel(channel, level, true);
}

// One option of the parameters file; a flag or an option with an implicit value takes an empty text as given
// without a value.
po::option fileOption(const po::options_description& table, const std::string& name, const std::string& value)
{
    // The false asks for exact names, so a shortened name in the file is refused as unknown, just
    // as parseWords refuses it on the command line.
    const po::option_description* description = table.find_nothrow(name, false);
    if (!description)
        throw po::unknown_option(name);
    po::option option;
    option.string_key = name;
    // A flag takes no value (min_tokens is 0), so quiet="" is stored with an empty value list and
    // switches the flag on. An option that needs a value keeps the empty text, and its own
    // conversion decides about it.
    if (!(value.empty() && description->semantic()->min_tokens() == 0))
        option.value.push_back(value);
    option.original_tokens.push_back(name);
    return option;
}

// Words that belong to no option: a second value after an option that takes one, a value after a flag, a stray
// line on standard input. The option library would drop them without a word; they are refused, naming the option
// they follow, since the caller meant something by them.
void refuseStrayWords(const po::parsed_options& parsed, const char* where)
{
    // Name of the last real option, kept for the message. For "--quiet yes" the parser gives quiet
    // and then the positional word "yes", which ends as: unexpected argument 'yes' after option
    // '--quiet'.
    std::string previous;
    for (const po::option& option : parsed.options) {
        if (option.position_key < 0) {
            previous = option.string_key;
            continue;
        }
        std::string word = option.original_tokens.empty() ? std::string() : option.original_tokens.front();
        std::string text = "unexpected argument '" + word + "'" + where;
        if (!previous.empty())
            text += " after option '--" + previous + "'";
        throw ArgumentError(text);
    }
}

// Options in megabytes become byte counts in 64 bits: a value whose bytes do not fit is refused, not wrapped.
void refuseUnfitMegabytes(const po::variables_map& values, const char* name)
{
    // A megabyte is 2^20 bytes, so the most is 17592186044415: shifted left by 20 bits it is 2^64
    // - 2^20 and still fits, while one more would wrap to 0.
    constexpr uint64_t kMostMegabytes = UINT64_MAX >> 20;
    if (given(values, name) && values[name].as<uint64_t>() > kMostMegabytes)
        throw ArgumentError("the argument ('" + std::to_string(values[name].as<uint64_t>()) + "') for option '--" +
                            name + "' is too large: at most " + std::to_string(kMostMegabytes) + " MB");
}

po::parsed_options parseWords(const std::vector<std::string>& words, const po::options_description& table)
{
    // Without guessing, an abbreviation such as "--excl" is an error instead of standing for
    // "--exclude". Otherwise the meaning of a short form could change as options are added to the
    // table.
    int style = po::command_line_style::default_style & ~po::command_line_style::allow_guessing;
    return po::command_line_parser(words).options(table).style(style).run();
}

std::string nodeText(xmlNode* node)
{
    // libxml2 hands over an allocated copy that the caller must free, so the text is copied into
    // the string first. The content includes the text of nested elements.
    xmlChar* content = xmlNodeGetContent(node);
    std::string text = content ? reinterpret_cast<const char*>(content) : "";
    xmlFree(content);
    return text;
}

} // namespace

// Turns the attributes and child elements of the root into options and stores them behind those of
// the command line. It reports each failure by throwing; parseCommandLine catches that, prints the
// usage and returns 41.
void VelmorOptions::readParamsFile(const std::string& fileName, const po::options_description& table,
                                   po::variables_map& values)
{
    std::string content;
    if (!platform::files().readFile(fileName, content))
        throw std::runtime_error(fileName + ": cannot open file");
    XmlFileParser parser;
    if (parser.parseBuffer(content.data(), content.size()) != 0)
        throw std::runtime_error(fileName + ": not a well-formed XML document");
    if (std::string(reinterpret_cast<const char*>(parser.root->name)) != "velmor")
        throw std::runtime_error("No such node (velmor)");
    // At least one attribute is required on the root: a file that gives its options as child
    // elements only is refused here as well.
    if (parser.root->properties == nullptr)
        throw std::runtime_error("No such node (<xmlattr>)");

    // Named as on the command line in the library's messages ("--sleep").
    po::parsed_options parsed(&table, po::command_line_style::allow_long);
    for (xmlAttr* attribute = parser.root->properties; attribute; attribute = attribute->next) {
        // An empty attribute has no child nodes and yields null here, which becomes the empty text
        // that fileOption understands as a flag without a value.
        xmlChar* value = xmlNodeListGetString(parser.document, attribute->children, 1);
        std::string text = value ? reinterpret_cast<const char*>(value) : "";
        xmlFree(value);
        parsed.options.push_back(fileOption(table, reinterpret_cast<const char*>(attribute->name), text));
    }
    for (xmlNode* child = parser.root->children; child; child = child->next) {
        // Skips the white space and XML comments between the elements, which are nodes of their
        // own in the tree.
        if (child->type != XML_ELEMENT_NODE)
            continue;
        parsed.options.push_back(fileOption(table, reinterpret_cast<const char*>(child->name), nodeText(child)));
    }
    // Options the command line set keep its values: store never replaces a value that an earlier store set.
    po::store(parsed, values);
}

// Returns 0 when the options are usable, 41 with the usage text for help and for missing,
// conflicting or unreadable options, and 42 for a number out of range, which is only logged. The
// list fields get their command line and parameters file values last, after these checks have
// passed.
int VelmorOptions::parseCommandLine(int argc, char** argv, po::variables_map& values)
{
    std::vector<std::string> args(argv, argv + argc);
    std::vector<std::string> inputWords; // lines of standard input that stand for arguments
    if (takeReadStdin(args)) {
        // Values on standard input come before those of the command line and escape its checks.
        std::string line;
        std::string keyword;
        // Reads pairs of lines, a keyword and then its value, until an empty line or the end of
        // input. The lines "--file", "disk.vhdx", "--sleep=5" put disk.vhdx into specifiedFiles
        // and "--sleep=5" into inputWords.
        while (std::getline(*standardInput, line) && !line.empty()) {
            if (keyword.empty()) {
                // Only these exact spellings open a pair. A line such as "--file=a" does not match
                // and is parsed later as an ordinary argument.
                if (line == "--file" || line == "--open-file" || line == "--include" || line == "--exclude" ||
                    line == "--start" || line == "--prune")
                    keyword = line;
                else
                    inputWords.push_back(line);
                continue;
            }
            if (keyword == "--file")
                specifiedFiles.push_back(line);
            else if (keyword == "--open-file")
                openFiles.push_back(line);
            else if (keyword == "--include")
                includePatterns.push_back(tidyPath(toWString(line)));
            else if (keyword == "--exclude")
                excludePatterns.push_back(tidyPath(toWString(line)));
            else if (keyword == "--start")
                startPaths.push_back(tidyPath(toWString(line)));
            else
                prunePaths.push_back(tidyPath(toWString(line)));
            // The pair is complete, so the next line is read as a keyword or an argument again. A
            // list of several files therefore repeats "--file" before each one.
            keyword.clear();
        }
    }

    po::options_description userOptions("User options", 80, 40);
    po::options_description debugOptions("Debug options", 80, 40);
    describeVelmorOptions(userOptions, debugOptions);
    po::options_description table;
    // Both groups are parsed alike, but the help below prints the descriptions of userOptions
    // only.
    table.add(userOptions).add(debugOptions);

    try {
        // Drops the program name. The test for an empty vector keeps the start iterator within
        // range when argc is 0.
        std::vector<std::string> words(args.begin() + (args.empty() ? 0 : 1), args.end());
        po::parsed_options parsed = parseWords(words, table);
        refuseStrayWords(parsed, "");
        // Argument lines of standard input come after the command line, as if they ended it.
        if (!inputWords.empty()) {
            // Parsed apart from the command line, so that an option lacking its value at the end
            // of the command line cannot swallow the first input line, and a stray word is
            // reported with the place it came from.
            po::parsed_options input = parseWords(inputWords, table);
            refuseStrayWords(input, " on standard input");
            parsed.options.insert(parsed.options.end(), input.options.begin(), input.options.end());
        }
        po::store(parsed, values);
        // The command line must be stored first: it names the file, and its values win. Defaults
        // set by that first store do give way to values from the file.
        if (given(values, "params"))
            readParamsFile(values["params"].as<std::string>(), table, values);
        // Checks for required options, so it has to wait until the file has had its chance to
        // supply them.
        po::notify(values);
        refuseUnfitMegabytes(values, "sparse-threshold");
        refuseUnfitMegabytes(values, "maxindexfilesize");
        applyValues(values);
    } catch (const std::exception& e) {
        LOG_WARN("Error: %s\n", e.what());
        printToStandardOutput(velmorUsageText());
        return 41;
    }

    // Help is answered only once everything has parsed, but before the check for --source and
    // --target, so it works without them. Its exit code is the same as for refused arguments.
    if (values["help"].as<bool>()) {
        std::ostringstream help;
        help << velmorUsageText() << userOptions;
        printToStandardOutput(help.str());
        return 41;
    }

    try {
        if (!given(values, "source"))
            throw ArgumentError("Parameter --source was not specified.");
        if (!given(values, "target"))
            throw ArgumentError("Parameter --target must be specified.");
        // These checks look at the values map, which holds the command line, the argument lines of
        // standard input and the parameters file. Includes are not refused, neither here nor
        // together with specific files.
        if (restore) {
            if (given(values, "prune"))
                throw ArgumentError("prune paths cannot be specified for restore.");
            if (given(values, "start"))
                throw ArgumentError("start paths cannot be specified for restore.");
            if (given(values, "exclude"))
                throw ArgumentError("file exclusions cannot be specified for restore.");
        }
        if (given(values, "file")) {
            if (given(values, "start"))
                throw ArgumentError("start paths cannot be specified along with specific files.");
            if (given(values, "prune"))
                throw ArgumentError("prune paths cannot be specified along with specific files.");
            if (given(values, "exclude"))
                throw ArgumentError("file exclusions cannot be specified along with specific files.");
        }
    } catch (const ArgumentError& e) {
        LOG_WARN("%s\n", e.what());
        printToStandardOutput(velmorUsageText());
        return 41;
    }

    if (threadCount < 1 || threadCount > 64) {
        LOG_WARN("Error: Invalid thread count %u, must be between 1 and 64\n", threadCount);
        return 42;
    }
    // Each entry pairs a pool's size with its own message; the first one out of range ends the
    // job. Here ioThreads still has its own value or default.
    struct {
        uint32_t count;
        const char* format;
    } const pools[] = {
        {scanThreads, "Error: Invalid scan thread count %u, must be between 1 and 64"},
        {statThreads, "Error: Invalid stat thread count %u, must be between 1 and 64"},
        {ioThreads, "Error: Invalid I/O thread count %u, must be between 1 and 64"},
    };
    for (const auto& pool : pools) {
        if (pool.count < 1 || pool.count > 64) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, pool.format, pool.count);
            return 42;
        }
    }
    // The copy splits files into ranges of chunk-size bytes from min-split-size on: a 0 would never advance.
    if (chunkSize == 0 || minSplitSize == 0) {
        LOG_WARN("Error: Invalid %s 0, must be at least 1 byte\n", chunkSize == 0 ? "chunk-size" : "min-split-size");
        return 42;
    }
    // The I/O pool follows thread-count unless it was set itself: "--thread-count 8" alone gives 8
    // I/O threads, with "--io-threads 4" it stays 4. No second range check is needed, since
    // threadCount has already passed the same one.
    if (!given(values, "io-threads") && given(values, "thread-count"))
        ioThreads = threadCount;

    // Appends behind the entries that standard input has already put into these fields; duplicates
    // are kept.
    for (const std::string& file : listValue(values, "file"))
        specifiedFiles.push_back(file);
    for (const std::string& file : listValue(values, "open-file"))
        openFiles.push_back(file);
    for (const std::string& pattern : listValue(values, "include"))
        includePatterns.push_back(tidyPath(toWString(pattern)));
    for (const std::string& pattern : listValue(values, "exclude"))
        excludePatterns.push_back(tidyPath(toWString(pattern)));
    // Unlike those from standard input, these start and prune paths are stored without tidyPath,
    // so code that compares paths has to tidy them first.
    for (const std::string& path : listValue(values, "start"))
        startPaths.push_back(toWString(path));
    for (const std::string& path : listValue(values, "prune"))
        prunePaths.push_back(toWString(path));

    // When several switches are given, quiet wins over trace, and trace over debug.
    if (quiet)
        setAllThresholds(LogLevel::PASS);
    else if (trace)
        setAllThresholds(LogLevel::TRACE);
    else if (debug)
        setAllThresholds(LogLevel::DEBUG);
    return 0;
}

// Copies the parsed values into the fields. It runs inside the first try block of
// parseCommandLine, so a value of an unexpected type ends with 41. Ranges are not checked here but
// after the return.
void VelmorOptions::applyValues(const po::variables_map& values)
{
    // A text that was not given leaves the field as it is.
    auto text = [&](const char* name, std::string& field) {
        if (given(values, name))
            field = values[name].as<std::string>();
    };
    // Flags are read without asking whether they were given, so each one needs a default in the
    // option table: as<bool>() on an absent value throws.
    auto flag = [&](const char* name, bool& field) { field = values[name].as<bool>(); };

    flag("trace", trace);
    flag("debug", debug);
    flag("quiet", quiet);
    flag("force", force);
    flag("restore", restore);
    flag("disable-stat-cache", disableStatCache);
    flag("skip-ntfs-dedup", skipNtfsDedup);
    flag("low-splash", lowSplash);
    flag("verify", verify);
    flag("ignore-cbt", ignoreCbt);
    flag("dump-on-exception", dumpOnException);
    flag("disable-threading", disableThreading);
    flag("force-full-index", forceFullIndex);
    flag("fullbackup", fullBackup);
    flag("fail-on-missing-startpath", failOnMissingStartPath);
    flag("buffered-block-copy", bufferedBlockCopy);
    flag("zero-copy-target", zeroCopyTarget);
    flag("cifs", cifs);
    flag("chmod777", chmod777);
    flag("gpfs", gpfs);
    flag("block-device-copy", blockDeviceCopy);
    flag("fail-on-file-error", failOnFileError);
    flag("simulate-eof-read", simulateEofRead);
    flag("allow-missing-files", allowMissingFiles);
    flag("bdd", bdd);
    flag("disable-target-write-check", disableTargetWriteCheck);
    flag("force-exception-source-read", forceExceptionSourceRead);
    flag("force-exception-target-read", forceExceptionTargetRead);
    flag("force-exception-target-write", forceExceptionTargetWrite);
    flag("ignore-open-files", ignoreOpenFiles);
    setDumpOnException(dumpOnException);

    text("username", userName);
    text("password", password);
    text("change-list", changeListFile);
    text("rootpath", rootPath);
    text("indexfile", indexFile);
    text("filerpath", filerPath);
    text("bitmap-dir", bitmapDirectory);
    text("augment-bitmap-file", augmentBitmapFile);
    text("ignored-error-file", ignoredErrorFile);
    text("volume-map", volumeMapFile);
    text("copy-blocks", copyBlocks);
    text("rct", rctIds);
    text("job", jobName);
    text("talvoro-dir", talvoroDirectory);
    text("target-volume", targetVolume);
    // Tells an rct option with empty text from none at all, since rctIds is empty in both cases.
    // saveJobState saves change-tracking data only when this is set.
    rctGiven = given(values, "rct");

    reportProgress = values["report-progress"].as<int32_t>();
    // Read only when given; otherwise the field keeps the value it had.
    if (given(values, "sleep"))
        sleepSeconds = values["sleep"].as<uint32_t>();
    threadCount = values["thread-count"].as<uint32_t>();
    scanThreads = values["scan-threads"].as<uint32_t>();
    statThreads = values["stat-threads"].as<uint32_t>();
    ioThreads = values["io-threads"].as<uint32_t>();
    chunkSize = values["chunk-size"].as<uint64_t>();
    minSplitSize = values["min-split-size"].as<uint64_t>();
    lastBackupDate = values["last-backup-date"].as<int64_t>();
}

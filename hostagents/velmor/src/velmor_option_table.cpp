/*
 * Registers the command-line options with their value types, defaults and help texts, and holds
 * the usage text. Nothing is parsed here: describeVelmorOptions adds entries to two descriptions
 * that the caller owns, and the values appear later in the library's variables map, read by name.
 * The type registered here binds those readers, because as<uint64_t>() on an option declared with
 * uint32_t throws. Options declared through unsignedValue have their text checked by UnsignedValue
 * before the library converts it.
 */
#include "hostagents/velmor/src/velmor_option_table.h"

#include <boost/program_options.hpp>

#include <cstdint>
#include <vector>

namespace po = boost::program_options;

namespace {

using TextList = std::vector<std::string>;
// 2^30, the default of both chunk-size and min-split-size, so by default a file's minimum size for
// splitting equals the size of one chunk. The sparse-threshold default of 5, in contrast, is a
// number of MiB that is scaled when the settings are derived.
constexpr uint64_t kOneGiB = 1073741824;

// A count or a size: decimal digits and nothing else. The option library alone reads "-1" as the largest value of
// an unsigned type and "-4294967295" as 1; here they are refused, and a value too large for the type still is.
template <typename T>
class UnsignedValue : public po::typed_value<T> {
public:
    // The null pointer means that the library writes no variable when it notifies; the value stays
    // in the variables map until someone reads it there.
    UnsignedValue() : po::typed_value<T>(nullptr) {}

    // Called by the library with the text given for one occurrence of the option. A value set with
    // default_value does not come through here, since it is stored as a T already and has no text
    // to check. The override adds a filter and leaves conversion, range check and storage to the
    // base class.
    void xparse(boost::any& store, const std::vector<std::string>& tokens) const override
    {
        // With no tokens the loop does nothing and the base class decides what a missing value
        // means. "007" passes and converts to 7, while "+7", " 7", "0x10" and "1.5" are refused.
        // For uint32_t, "4294967296" passes this loop, being all digits, and then fails in the
        // conversion below.
        for (const std::string& token : tokens) {
            // find_first_not_of returns npos for an empty string just as for one made of digits,
            // so emptiness needs its own test.
            if (token.empty() || token.find_first_not_of("0123456789") != std::string::npos)
                throw po::invalid_option_value(token);
        }
        // The store is touched after every token has passed, so a refused value leaves it
        // unchanged.
        po::typed_value<T>::xparse(store, tokens);
    }
};

// The counterpart of po::value for UnsignedValue. It returns the base type so that default_value
// can be chained as on any typed value; the digit check survives this because xparse is virtual.
template <typename T>
po::typed_value<T>* unsignedValue()
{
    // A plain new without a delete: the option description that receives the pointer takes
    // ownership of it.
    return new UnsignedValue<T>;
}

} // namespace

// Adds to the descriptions without clearing them, so a second call on the same pair would make
// every name ambiguous. The declaration decides what an absent option looks like: a bool_switch
// reads as false, one with default_value is present but marked as defaulted, and a plain value is
// missing from the map. A TextList option may be repeated and gathers its values in order; a
// repeated single value is an error. report-progress has two fallbacks: 0 when absent, 10 when
// named without a number.
void describeVelmorOptions(po::options_description& userOptions, po::options_description& debugOptions)
{
    // clang-format off
    userOptions.add_options()
        ("sleep", unsignedValue<uint32_t>(), "sleep this many seconds before running")
        ("exclude", po::value<TextList>(), "exclude files that match the given pattern")
        ("include", po::value<TextList>(), "include files that match the given pattern")
        ("force", po::bool_switch(), "copy every file")
        ("help", po::bool_switch(), "this help")
        ("params", po::value<std::string>(), "file containing additional parameters")
        ("prune", po::value<TextList>(), "do not descend into this directory")
        ("start", po::value<TextList>(), "only backup this directory")
        ("file", po::value<TextList>(), "backup this specific file")
        ("open-file", po::value<TextList>(), "this file was open for write")
        ("quiet", po::bool_switch(), "run quietly")
        ("report-progress", po::value<int32_t>()->default_value(0)->implicit_value(10),
         "report progress while copying")
        ("snapshot", po::value<std::string>(), "root of snapshot")
        ("source", po::value<std::string>(), "source directory/volume")
        ("sparse-threshold", unsignedValue<uint64_t>()->default_value(5), "sparseness threshold, in MB, 0 to disable")
        ("target", po::value<std::string>(), "target directory")
        ("talvoro-dir", po::value<std::string>(), "volume on which to store .talvoro")
        ("target-volume", po::value<std::string>(), "volume GUID path that the target must lie on")
        ("username", po::value<std::string>(), "username when accessing CIFS shares")
        ("password", po::value<std::string>(), "password when accessing CIFS shares")
        ("restore", po::bool_switch(), "this is a restore job")
        ("disable-stat-cache", po::bool_switch(), "disable and clear the stat cache")
        ("skip-ntfs-dedup", po::bool_switch(), "do not copy the NTFS deduplication store")
        ("low-splash", po::bool_switch(), "low splash copy")
        ("verify", po::bool_switch(), "verify backup")
        ("ignore-cbt", po::bool_switch(), "ignores change block tracking")
        ("dump-on-exception", po::bool_switch(), "create a dump file when an exception is thrown")
        ("change-list", po::value<std::string>(), "file name containing the file list")
        ("thread-count", unsignedValue<uint32_t>()->default_value(4), "number of threads for file I/O")
        ("scan-threads", unsignedValue<uint32_t>()->default_value(10), "number of threads scanning directories")
        ("stat-threads", unsignedValue<uint32_t>()->default_value(10), "number of threads comparing files")
        ("io-threads", unsignedValue<uint32_t>()->default_value(4), "number of threads performing file I/O")
        ("disable-threading", po::bool_switch(), "disable new multi-threaded code path")
        ("chunk-size", unsignedValue<uint64_t>()->default_value(kOneGiB),
         "chunk size when splitting a file for copying")
        ("min-split-size", unsignedValue<uint64_t>()->default_value(kOneGiB),
         "minimum size for a file to be split up during copying")
        ("last-backup-date", po::value<int64_t>()->default_value(0), "date of the last backup")
        ("rootpath", po::value<std::string>(), "path from which target hierarchy is created")
        ("indexfile", po::value<std::string>(), "file that contains file list for indexing")
        ("maxindexfilesize", unsignedValue<uint64_t>(), "maximum uncompressed size of the index file, if any")
        ("force-full-index", po::bool_switch(), "force a full index file to be created")
        ("filerpath", po::value<std::string>(), "filerpath of the nas share")
        ("fullbackup", po::bool_switch(), "fullbackup")
        ("fail-on-missing-startpath", po::bool_switch(), "Fail if a start path is missing")
        ("gpfs", po::bool_switch(), "this is a gpfs FS")
        ("fail-on-file-error", po::bool_switch(),
         "always fail on file error, even during restore or non-snapshot")
        ("block-device-copy", po::bool_switch(), "perform block device copy")
        ("bitmap-dir", po::value<std::string>(), "directory that holds remote bitmaps for this job")
        ("direct-io-threshold", unsignedValue<uint64_t>()->default_value(0), "files above this size use direct I/O")
        ("augment-bitmap-file", po::value<std::string>(),
         "filename to file that contains bitmap ranges to augment")
        ("allow-missing-files", po::bool_switch(), "allow missing files in a file list")
        ("bdd", po::bool_switch(), "specified a bdd job")
        ("ignored-error-threshold", unsignedValue<uint64_t>(),
         "The maximum number of source file failures tolerated before we fail the job")
        ("ignored-error-file", po::value<std::string>(),
         "enable ignored error file logging to the file specified")
        ("simulate-eof-read", po::bool_switch(), "If enabled simulate reading an EOF on the source")
        ("volume-map", po::value<std::string>(), "file containing volume mappings")
        ("copy-blocks", po::value<std::string>(), "The strategy used to copy blocks (simple | threadpool)")
        ("disable-target-write-check", po::bool_switch(), "disable target disk write access check")
        ("rct", po::value<std::string>()->implicit_value(""), "Hyper-V RCT to use")
        ("job", po::value<std::string>(), "Name of the current job")
        ("force-exception-source-read", po::bool_switch(),
         "Generate an exception at some point during the source read for testing")
        ("force-exception-target-read", po::bool_switch(),
         "Generate an exception at some point during the target read for testing")
        ("force-exception-target-write", po::bool_switch(),
         "Generate an exception at some point during the target write for testing")
        ("buffered-block-copy", po::bool_switch(), "Use buffered block copy for CBT-based applications")
        ("zero-copy-target", po::bool_switch(), "Do not write 0s to staging disk")
        ("ignore-open-files", po::bool_switch(), "Do not always copy files open for write");
    // A separate group, so that these can be parsed with the others and still be left out of the
    // printed help. They are not all mere diagnostics: cifs makes the derivation of the settings
    // demand a domain, a user name, a password and a volume map.
    debugOptions.add_options()
        ("debug", po::bool_switch(), "turn on debugging")
        ("trace", po::bool_switch(), "turn on tracing")
        ("cifs", po::bool_switch(), "copy any additional file data from CIFS shares (ACL and streams)")
        ("chmod777", po::bool_switch(), "sets 0777 file mode");
    // clang-format on
}

// Returns a reference to a string that lives until the process ends, so callers may keep it.
const std::string& velmorUsageText()
{
    // Built on the first call, which the language makes safe between threads. The adjacent
    // literals join into one string, so each needs its own \n; the last line has one too, which
    // lets the option list follow directly.
    static const std::string text = "Usage: velmor [options] --source <directory/device> --target <directory/device>\n"
                                    "   --source <directory>   The device name or directory to read files\n"
                                    "                          from.  This is the device name that the user\n"
                                    "                          specified, such as C:\\ or /usr\n"
                                    "   --target <directory>   The staging disk to copy data to.\n"
                                    " Options:\n"
                                    "   --snapshot <device>    Run in snapshot mode, where the files are read\n"
                                    "                          from a VSS or LVM snapshot.  The snapshot device\n"
                                    "                          name must be specified.\n";
    return text;
}

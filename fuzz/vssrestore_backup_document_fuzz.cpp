// The backup-components document that the vssrestore tool cuts down to one database (a file the user hands it,
// saved at backup time): any text gives either nothing or a well-formed document of exactly one writer and one
// component, whose logical path is the target instance, also written beside the saved file. The input is the
// database name, the target instance and the document, separated by NUL bytes.
#include "fuzz/fuzz_support.h"
#include "fuzz/quiet_xml.h"
#include "hostagents/platform/files.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/sqlserver/vss_restore_road.h"

#include <cstdio>
#include <string>

namespace {

size_t countChildren(const XmlCommand& element)
{
    size_t count = 0;
    for (const XmlCommand* child = element.firstChild; child; child = child->nextSibling)
        ++count;
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = [] {
        fuzz::initQuietXml();
        fuzz::privatePlatformRoot();
        static FILE* quiet = std::fopen("/dev/null", "w");
        TalvoroLogger::instance()->setStream(quiet);
        return true;
    }();
    (void)ready;
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t position = 0;
    VssRestoreOptions options;
    options.databaseName = fuzz::nextField(input, position);
    options.sqlInstance = fuzz::nextField(input, position);
    const std::string document = position < input.size() ? input.substr(position) : std::string();
    const std::string saved = "C:\\backup.xml";
    if (!platform::files().writeFileAtomically(saved, document, 0600))
        return 0;

    const std::string text = rewriteBackupMetadata(options, saved);
    std::string written;
    fuzz::require(platform::files().readFile(saved + "-mod", written) && written == text,
                  "the modified document is written beside the saved one");
    if (text.empty())
        return 0;
    XmlCommand root;
    root.parse(text);
    fuzz::require(root.name == "BACKUP_COMPONENTS", "the modified document is well-formed");
    fuzz::require(countChildren(root) == 1 && root.firstChild->name == "WRITER_COMPONENTS",
                  "the modified document has one writer");
    const XmlCommand& writer = *root.firstChild;
    fuzz::require(countChildren(writer) == 1 && writer.firstChild->name == "COMPONENT",
                  "the writer has one component");
    const XmlCommand& component = *writer.firstChild;
    std::string logicalPath;
    if (component.lookupAttribute("logicalPath", logicalPath))
        fuzz::require(logicalPath == options.sqlInstance, "the component's logical path is the target instance");
    return 0;
}

// The volumes of a NAS export request: every "exportvolume" of every "modifyexports" child of the root is read
// without a fault, and once written and read back it is stable: two more rounds of writing and reading give the same
// text (each writing lists children last first, so two of them give the first order back). The first writing may
// differ from what a second one gives, as it drops what reads back otherwise (an empty "allvolumes" becomes
// "false").
#include "fuzz/fuzz_support.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/storage/export_volume.h"

#include <memory>
#include <string>

namespace {

std::string writtenVolume(const ExportVolume& volume)
{
    std::unique_ptr<XmlCommand> element(volume.writeXml());
    return element->toXml(true);
}

// The volume read back from its written text.
ExportVolume readWritten(const std::string& xml)
{
    std::unique_ptr<XmlCommand> element(XmlCommand::create(xml));
    ExportVolume volume;
    fuzz::require(volume.readXml(element.get()) == 0, "a written volume reads back");
    return volume;
}

void checkVolume(const XmlCommand* element)
{
    ExportVolume volume;
    int read = volume.readXml(element);
    fuzz::require(read == 0 || read == 1, "ExportVolume::readXml answers 0 or 1");
    if (read != 0)
        return;
    volume.getExportPath();
    const std::string settled = writtenVolume(readWritten(writtenVolume(volume)));
    const std::string again = writtenVolume(readWritten(writtenVolume(readWritten(settled))));
    fuzz::require(again == settled, "a volume read back from its written text comes out the same two rounds later");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::unique_ptr<XmlCommand> root(XmlCommand::create(std::string(reinterpret_cast<const char*>(data), size)));
    if (!root)
        return 0;
    checkVolume(root.get());
    for (const XmlCommand* exports = root->firstChild; exports; exports = exports->nextSibling) {
        if (exports->name != "modifyexports")
            continue;
        for (const XmlCommand* volume = exports->firstChild; volume; volume = volume->nextSibling)
            checkVolume(volume);
    }
    return 0;
}

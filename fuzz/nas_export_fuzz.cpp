// The volumes of a NAS export request: every "exportvolume" of every "modifyexports" child of the root is read
// without a fault, and what was read and written once comes out the same after a second reading and writing (each
// writing lists children last first, so two of them give the first order back).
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
    const std::string once = writtenVolume(volume);
    const std::string thrice = writtenVolume(readWritten(writtenVolume(readWritten(once))));
    fuzz::require(thrice == once, "a volume read and written twice more comes out as written the first time");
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

// The backup-components document that a restore hands back to the VSS stand-in (it comes from the appliance, which
// kept it since the backup): any text is read or refused without a fault, and what is read names its writers by
// well-formed ids, each with at least one component of a known type.
#include "fuzz/fuzz_support.h"
#include "hostagents/platform/vss_restore_document.h"
#include "hostagents/platform/wide_text.h"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<platform::VssDocumentWriter> writers;
    if (!platform::parseVssBackupDocument(platform::fromUtf8(text), writers))
        return 0;
    for (const platform::VssDocumentWriter& writer : writers) {
        fuzz::require(!writer.components.empty(), "a writer of the document has a component");
        for (const platform::VssDocumentComponent& component : writer.components)
            fuzz::require(component.type == 1 || component.type == 2, "a component's type is database or file group");
    }
    return 0;
}

// Hypervisor-mount requests as the appliance sends them: the job reads each into its own data, and what it accepts
// it can answer with well-formed replies. The input is the request text.
#include "fuzz/fuzz_support.h"
#include "fuzz/quiet_xml.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/hyperv/mount/hypervisor_mount_request.h"
#include "hostagents/zurozira/model/records/virtual_machine.h"

#include <boost/algorithm/string/predicate.hpp>

#include <memory>
#include <string>

namespace {

// The reply reads back as one "hypervisor-mount" element.
void requireReply(const std::string& reply)
{
    // The unique_ptr owns the parsed tree, and a reply that does not parse gives null, so the null
    // test has to come before the name is read.
    std::unique_ptr<XmlCommand> parsed(XmlCommand::create(reply));
    fuzz::require(parsed != nullptr && parsed->name == "hypervisor-mount", "a reply reads back as its element");
}

} // namespace

// libFuzzer calls this once before the first input, so the process-wide setup is not repeated for
// each one.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::initQuietXml();
    // Called for its side effect: the first call makes the folder and sets ZUROZIRA_PLATFORM_ROOT,
    // here before any request is parsed.
    fuzz::privatePlatformRoot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The explicit size keeps NUL bytes inside the text; the input has no terminator to rely on.
    const std::string text(reinterpret_cast<const char*>(data), size);
    HypervisorMountRequest request;
    const int code = parseHypervisorMountRequest(text, request);
    fuzz::require(code == 0 || code == kMalformedHypervisorMount, "a request is read or refused with 5211");
    if (code != 0)
        return 0;
    fuzz::require(request.kind != kMountKindNone, "an accepted request has a kind of operation");
    if (request.kind == kMountKindGetVmDisks)
        fuzz::require(request.machine && !request.machine->uuid.empty(), "getvmdisks names its machine's uuid");
    // Letter case is ignored, so "UnMount" without a machine passes too; getvmdisks is left out
    // because the check above already demands its machine.
    if (request.kind != kMountKindClean && request.kind != kMountKindGetVmDisks &&
        !boost::iequals(request.operation, "unmount"))
        fuzz::require(request.machine != nullptr, "only unmount may name no machine");
    for (const StagingDiskDetails& lun : request.stagingDisks)
        fuzz::require(!lun.getStagingLun().empty(), "every staging LUN has an identifier");
    // An accepted request may still carry names that are not plain; only a name isPlainFileName
    // passes, yet holding a separator or colon or being "..", stops the run.
    for (const AnnouncedConfigFile& file : request.configFiles)
        if (isPlainFileName(file.name))
            fuzz::require(file.name.find_first_of("\\/:") == std::string::npos && file.name != "..",
                          "a plain file name stays in its folder");
    requireReply(hypervisorMountReply(request, false));
    requireReply(hypervisorMountReply(request, true));
    // The operation and job name come from the input, so markup characters in them must not break
    // the reply's XML.
    requireReply(hypervisorMountClosingReply(5276, request.operation, request.jobName));
    return 0;
}

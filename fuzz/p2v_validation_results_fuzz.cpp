// The results file of the host-conversion check, written by a script the agent does not own: any text is judged
// with one of the three answers, a refused text keeps nothing, and the results element kept for the reply reads
// back as that element.
#include "fuzz/fuzz_support.h"
#include "fuzz/quiet_xml.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/storage/p2v_validation_results.h"

#include <memory>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::initQuietXml();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string kept;
    const int code = p2v_validation::judgeResults(std::string(reinterpret_cast<const char*>(data), size), kept);
    fuzz::require(code == 0 || code == p2v_validation::kScriptFailed || code == p2v_validation::kValidationFailed,
                  "a judgement is one of its three answers");
    if (code == p2v_validation::kScriptFailed) {
        fuzz::require(kept.empty(), "a refused results file keeps nothing");
        return 0;
    }
    fuzz::require(code == 0 || !kept.empty(), "a finding is reported with the results it was found in");
    if (kept.empty())
        return 0;
    std::unique_ptr<XmlCommand> element(XmlCommand::create(kept));
    fuzz::require(element && element->name == "cloud_conversion_results",
                  "the results kept read back as their element");
    return 0;
}

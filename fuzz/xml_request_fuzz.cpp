// Requests as the appliance sends them: XmlCommand parses, serialises and clones them, and the log form of each
// has every secret replaced by stars. The input is the request text.
#include "fuzz/fuzz_support.h"
#include "fuzz/quiet_xml.h"
#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/session/request_masking.h"
#include "rux/common/utils/string_utils.h"

#include <memory>
#include <string>
#include <vector>

namespace {

bool allStars(const std::string& value) { return value.find_first_not_of('*') == std::string::npos; }

bool endsWithUuid(const std::string& name) { return name.size() >= 4 && name.compare(name.size() - 4, 4, "uuid") == 0; }

// Every entry of an option list whose key names a secret has a masked value, entries read as the agent reads them.
bool optionSecretsMasked(const std::string& value)
{
    if (value.find('#') == std::string::npos)
        return true;
    std::vector<std::string> entries;
    splitByChar(value, '|', entries);
    for (const auto& entry : entries) {
        size_t hash = entry.find('#');
        if (hash != std::string::npos && isSecretName(trimSpace(entry.substr(0, hash))) &&
            !allStars(entry.substr(hash + 1)))
            return false;
    }
    return true;
}

bool hasNasExportOpcode(XmlCommand& element)
{
    if (element.getAttribute("opcode") == "nasexport")
        return true;
    for (XmlCommand* child = element.firstChild; child != nullptr; child = child->nextSibling) {
        if (hasNasExportOpcode(*child))
            return true;
    }
    return false;
}

void requireMasked(const XmlCommand& element, bool nasExport)
{
    const bool secretElement = isSecretName(element.name);
    for (const auto& [name, value] : element.attributes) {
        if ((secretElement && name != "type") || isSecretName(name) || (nasExport && endsWithUuid(name)))
            fuzz::require(allStars(value), "a secret attribute is logged as stars");
        else
            fuzz::require(optionSecretsMasked(value), "a secret option in an attribute is logged as stars");
    }
    if (secretElement)
        fuzz::require(allStars(element.text), "the text of a secret element is logged as stars");
    else
        fuzz::require(optionSecretsMasked(element.text), "a secret option in element text is logged as stars");
    for (const XmlCommand* child = element.firstChild; child != nullptr; child = child->nextSibling)
        requireMasked(*child, nasExport);
}

void checkSerialiseAndClone(const XmlCommand& request)
{
    std::unique_ptr<XmlCommand> copy(request.clone());
    if (!copy)
        return;
    // The first copy settles what serialising drops (empty attributes, line feeds); from then on copies agree.
    std::unique_ptr<XmlCommand> second(copy->clone());
    fuzz::require(second != nullptr, "a clone can be cloned");
    fuzz::require(second->serialize() == copy->serialize(), "a clone of a clone serialises as the clone");
    fuzz::require(second->name == copy->name, "a clone keeps the element name");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::initQuietXml();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    XmlCommand request;
    request.parse(text);
    if (!request.name.empty()) {
        (void)request.serialize();
        checkSerialiseAndClone(request);
    }
    std::unique_ptr<XmlCommand> created(XmlCommand::create(text));

    const std::string logged = maskRequestForLog(text);
    XmlCommand masked;
    masked.parse(logged);
    if (!masked.name.empty()) {
        bool nasExport = hasNasExportOpcode(masked) || text.find("opcode=\"nasexport\"") != std::string::npos;
        requireMasked(masked, nasExport);
    }
    return 0;
}

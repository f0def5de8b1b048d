#include "hostagents/zurozira/jobs/aux/disc_metadata_synthesizer.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/model/agent.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/model/host.h"
#include "hostagents/zurozira/model/model_xml.h"
#include "hostagents/zurozira/session/request_masking.h"

#include <map>
#include <memory>
#include <vector>

namespace {

std::string joined(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

} // namespace

ExecutionResult DiscMetadataSynthesizer::execute()
{
    DiscoveryController& controller = discoveryController();
    XmlCommand root("discover");
    root.setAttribute("level", DiscoveryController::levelText(controller.getLevel()));
    root.setAttribute("value", "OK");
    // Children are linked at the head of their parent: linked in this order, the document reads host, hostagents,
    // applications, and agents and applications come out in the reverse of the order they were found.
    auto* applications = new XmlCommand("applications");
    auto* agents = new XmlCommand("hostagents");
    root.addChild(applications);
    root.addChild(agents);

    std::map<std::string, std::vector<std::string>> namesByFriendlyType;
    for (const std::shared_ptr<ManagedEntity>& entity : controller.getEntities()) {
        std::string text;
        if (auto host = std::dynamic_pointer_cast<Host>(entity)) {
            if (host->toXml(text) == 0)
                model_xml::addParsedChild(root, text);
        } else if (auto agent = std::dynamic_pointer_cast<Agent>(entity)) {
            model_xml::addParsedChild(*agents, agent->toXml());
        } else if (auto application = std::dynamic_pointer_cast<Application>(entity)) {
            namesByFriendlyType[application->getFriendlyType()].push_back(application->getName());
            if (application->saveAsXml(text) == 0)
                model_xml::addParsedChild(*applications, text);
        }
    }
    for (const auto& [friendlyType, names] : namesByFriendlyType)
        LOG_DEBUG("Processed application entries of type %s: %s", friendlyType, joined(names));

    const std::string reply = root.toDocument();
    LOG_INFO("Discovery response xml: %s\n", maskForLog(reply));
    controller.setDiscoveryResponse(reply);
    return done();
}

std::string DiscMetadataSynthesizer::maskForLog(const std::string& reply)
{
    // The quote rule first: it also covers a value whose closing quote is missing, which the general masking
    // reads differently. The general masking then covers secrets under other names (pwd, secret ...).
    return maskSecretsKeepingLength(maskBetween(reply, "password=\"", "\""));
}

#pragma once
// What the discover job's tests read back from a "discover" reply, and an application that carries a password in
// its element, as some connectors' applications do.
#include "hostagents/zurozira/model/application.h"

#include <map>
#include <string>
#include <vector>

namespace aux_testing {

using Attributes = std::map<std::string, std::string>;

struct DiscoverReply {
    std::string name;
    Attributes attributes;
    // The root's children in document order, by name.
    std::vector<std::string> children;
    std::vector<Attributes> hosts;
    std::vector<Attributes> agents;
    // The applications in document order, by name.
    std::vector<std::string> applications;
};

// An empty name when the text does not parse.
DiscoverReply readDiscoverReply(const std::string& text);

class CredentialApplication : public Application {
public:
    CredentialApplication(const std::string& name, const std::string& password);
    // The base element with a "password" attribute.
    int saveAsXml(std::string& out) override;

private:
    std::string password_;
};

} // namespace aux_testing

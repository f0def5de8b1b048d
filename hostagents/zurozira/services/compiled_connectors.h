#pragma once
// The seven connectors compiled into the agent, each behind a static-service descriptor of the service
// configurator. No connector is ever loaded from a library: a configuration file may only name these services.
#include <string>
#include <vector>

// The descriptors' service names, in the order the provider manager registers them.
const std::vector<std::string>& compiledConnectorNames();

// Registers the named descriptor with the service configurator, once per process (later calls do nothing), so
// that the configurator creates the connector when it opens. False for a name that is not compiled in.
bool insertCompiledConnector(const std::string& serviceName);

// Whether a connector configuration text holds nothing but blank lines, "#" comments and one-line directives
// `static <name> ["<parameters>"]` for the compiled-in names; else false with the first other line (1-based).
bool onlyCompiledConnectorDirectives(const std::string& text, int& offendingLine);

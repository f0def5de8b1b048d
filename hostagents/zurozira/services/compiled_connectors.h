#pragma once
// The connectors compiled into the agent, each behind a static-service descriptor of the service configurator. No
// connector is ever loaded from a library: a configuration file may only name these services. The descriptors are
// made beside the connectors, above this library (services/connectors/), and handed in at start-up; until then no
// connector is compiled in.
#include <cstddef>
#include <string>
#include <vector>

class ACE_Static_Svc_Descriptor;

// The table of descriptors (not owned; it lives for the process), in the order the provider manager registers
// them. Setting the table already set changes nothing.
void setCompiledConnectors(ACE_Static_Svc_Descriptor* descriptors, size_t count);

// The descriptors' service names, in the table's order.
std::vector<std::string> compiledConnectorNames();

// Registers the named descriptor with the service configurator, once per process (later calls do nothing), so
// that the configurator creates the connector when it opens. False for a name that is not compiled in.
bool insertCompiledConnector(const std::string& serviceName);

// Whether a connector configuration text holds nothing but blank lines, "#" comments and one-line directives
// `static <name> ["<parameters>"]` for the compiled-in names; else false with the first other line (1-based).
bool onlyCompiledConnectorDirectives(const std::string& text, int& offendingLine);

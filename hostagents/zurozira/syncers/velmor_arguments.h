#pragma once
// Building the copy engine child's command line: options added once, options whose value is replaced, and the
// job's "connectoroptions" tokens that may reach the engine.
#include <string>
#include <vector>

// Appends the option unless an argument equals it or begins with it and "="; whether it was appended.
bool addArgumentOnce(std::vector<std::string>& arguments, const std::string& option);

// With an empty value: true when an argument equals the option, else appends it and gives false. Otherwise the
// first argument equal to the option gets the value as the next argument (appended when it is the last one), or
// the first "option=..." argument becomes "option=value" (true either way); without either, appends the option
// and the value and gives false.
bool setArgumentValue(std::vector<std::string>& arguments, const std::string& option, const std::string& value);

// The connector options that the agent's services read and the engine never sees, in any case.
bool isAgentOnlyConnectorOption(const std::string& token);

// Whether the token names an option that the syncer itself sets from the job (paths, direction, credentials,
// lists, files), alone or as "option=value", in any case; takesValue tells whether the option has a separate
// value argument when written alone.
bool isSyncerOwnedOption(const std::string& token, bool& takesValue);

// The tokens of a "connectoroptions" text: cut at every blank and tab, a run of them cutting once. Empty tokens
// (from a blank at either end) are left out: an empty argument makes the engine refuse its whole command line.
std::vector<std::string> splitConnectorOptions(const std::string& text);

// Appends the tokens of the text that may reach the engine, in order. Agent-only tokens are dropped silently;
// tokens naming an option the syncer sets are dropped with a warning, with their value when it follows apart.
void appendConnectorOptions(std::vector<std::string>& arguments, const std::string& text);

// The options connector.conf adds to a copy engine command line, each once: "--verify" when VelmorVerify is set and
// the source is a snapshot (else a DEBUG line says why not), "--trace" or else "--debug", and "--thread-count" with
// VelmorThreadCount's value, which replaces one already given when overrideThreadCount is set.
void appendConfiguredOptions(std::vector<std::string>& arguments, bool snapshotSource, bool overrideThreadCount);

#pragma once
// What the appliance may change in connector.conf over the wire. The link's own security (whether peers are
// challenged, SSL or plain text, the certificate and the ciphers) is set on the host only: a peer that could change
// it could open the way for every peer after it. Values are single lines of the key's kind, so that a stored value
// reads back as what was sent and no reader of the key meets text it cannot use.
#include <string>

namespace ConnConfigRules {

// Keys that a connector-configuration request may read but never set or remove.
bool isProtectedKey(int keyId);

// Whether the value may be stored under the key; when not, `reason` says why (for the log).
bool isAcceptableValue(int keyId, const std::string& value, std::string& reason);

} // namespace ConnConfigRules

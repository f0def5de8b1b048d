#pragma once
// Numeric connector.conf settings read so that a hand-edited value can never stop the agent: text that is not a
// decimal number gives the key's default, and the number is then held within the range its reader can live with
// (a heartbeat interval of 0 would stop the heartbeats, an SSL block size of 0 every send).
#include <cstdint>
#include <string>

class ConnectorConfig;

// Ranges of the numeric keys that the session layer reads.
struct ConfigIntRange {
    int32_t min;
    int32_t max;
};
inline constexpr ConfigIntRange kHeartbeatIntervalRange{1, 86400};          // seconds
inline constexpr ConfigIntRange kSslBlockSizeRange{1024, 16 * 1024 * 1024}; // bytes
inline constexpr ConfigIntRange kLinkIoTimeoutRange{1, 86400};              // seconds
// Largest request a peer may send before it has passed the challenge, and most attributes on one element.
inline constexpr ConfigIntRange kPreChallengeRequestSizeRange{1024, 16 * 1024 * 1024}; // bytes
inline constexpr ConfigIntRange kXmlAttributeLimitRange{16, 100000};

// The key's value as a number within [min, max]: the file's value if it is a decimal number, else the key's default
// (else min); below min gives min, above max gives max. A fallback or a clamp is logged as a warning.
int32_t configIntInRange(int keyId, int32_t min, int32_t max);
int32_t configIntInRange(ConnectorConfig& config, int keyId, int32_t min, int32_t max);
inline int32_t configIntInRange(int keyId, ConfigIntRange range)
{
    return configIntInRange(keyId, range.min, range.max);
}

// The rule above on given texts; `adjusted` tells whether the value was replaced or clamped.
int32_t intInRange(const std::string& value, const std::string& defaultValue, int32_t min, int32_t max, bool& adjusted);

// Parses optional white space, an optional sign and decimal digits, optional white space; false for anything else,
// including numbers beyond 64 bits. Never throws.
bool parseDecimal(const std::string& text, int64_t& number);

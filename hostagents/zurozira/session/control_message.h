#pragma once
// Control messages: the code that marks them and the types the messenger handles itself.
#include <cstdint>
#include <string>

namespace ControlMessage {

constexpr uint32_t kCode = 0x01F17CA4;

constexpr uint32_t kHeartbeat = 0;
constexpr uint32_t kLogText = 1;
constexpr uint32_t kAbort = 2;
constexpr uint32_t kAbortWithFlag = 3;
constexpr uint32_t kProgress = 4;
constexpr uint32_t kDataCopied = 5;
// The session challenge travels with this type whatever its code.
constexpr uint32_t kChallengeType = 6;

// An "agentProgress" element with a "percentage" attribute; false for anything else.
bool parseProgress(const std::string& text, int& percentage);
// An "agentDatacopied" element; a missing attribute reads as 0. False when the text is no such element.
bool parseDataCopied(const std::string& text, int64_t& bytes, double& duration);

} // namespace ControlMessage

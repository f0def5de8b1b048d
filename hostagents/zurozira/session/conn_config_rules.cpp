/*
 * Decides whether a configuration value may be stored, by sorting each key into a kind and testing
 * the text against that kind. isAcceptableValue first refuses characters that would break a
 * single-line value, then applies the switch or number test. isProtectedKey is a separate question
 * that isAcceptableValue does not ask, so a caller that sets keys needs both answers. Nothing here
 * keeps state.
 */
#include "hostagents/zurozira/session/conn_config_rules.h"

#include "hostagents/zurozira/constants/config_key_ids.h"

#include <algorithm>
#include <cctype>

namespace {

enum class ValueKind { kText, kSwitch, kUnsigned, kSigned, kOctal };

// Maps a key to the form its value must have. A key that is not listed falls to kText, where only
// the line break and NUL test applies, so a new numeric or switch key has to be added here to be
// checked.
ValueKind kindOf(int keyId)
{
    switch (keyId) {
    case kConfigChallengeClient:
    case kConfigVelmorDebug:
    case kConfigVelmorTrace:
    case kConfigVelmorVerify:
    case kConfigMultiStagingDisk:
    case kConfigPreferLVMOnSingleDisk:
    case kConfigRetainVGName:
    case kConfigRetainLVName:
    case kConfigForceVDS:
    case kConfigEnableCore:
    case kConfigIgnoreOpenFilesFail:
    case kConfigOracleArchivelogCheck:
    case kConfigRebootRemount:
    case kConfigDeleteOracleObsolete:
    case kConfigSelectiveLunRescan:
    case kConfigRebootAamzonCleanupDisks:
    case kConfigDisableTalVssProv:
    case kConfigResetDiskSignature: return ValueKind::kSwitch;
    case kConfigPort:
    case kConfigLogCount:
    case kConfigLogSize:
    case kConfigLVMSnapPercentLVSize:
    case kConfigLVMSnapChunkSize:
    case kConfigSqlLogBackupTimeout:
    case kConfigUpgradeDate:
    case kConfigDriverChangeTrackingThreshold:
    case kConfigRmanLogSize:
    case kConfigRmanLogNumber:
    case kConfigSSLBlockSize:
    case kConfigVelmorThreadCount:
    case kConfigVelmorDirectIOThreshold:
    case kConfigLinkIoTimeout:
    case kConfigPreChallengeRequestSize:
    case kConfigXmlAttributeLimit:
    case kConfigZvolBlockSize:
    case kConfigVssRetry:
    case kConfigCheckDiskTimeout:
    case kConfigDAGInfoTimeout:
    case kConfigVMMInfoTimeout:
    case kConfigSqlLogBackupThreadCount:
    case kConfigStaleCheckInterval:
    case kConfigUnmountRetryDuration:
    case kConfigDiskScanTimeout:
    case kConfigConcurrentHyperVJobs:
    case kConfigCsvMaxSlots:
    case kConfigCsvIncrementalSlots:
    case kConfigCsvFullSlots:
    case kConfigHeartbeatInterval:
    case kConfigMaxVelmorProcessCount: return ValueKind::kUnsigned;
    case kConfigUpgradeCode: return ValueKind::kSigned;
    case kConfigLogPermissions: return ValueKind::kOctal;
    default: return ValueKind::kText;
    }
}

// Compares the whole value without regard to case: "Yes" passes, while "yes " with a trailing
// space and an empty value do not.
bool isSwitchWord(const std::string& value)
{
    static const char* const kWords[] = {"true", "false", "yes", "no", "on", "off", "1", "0"};
    std::string lower(value);
    // The unsigned char parameter matters: tolower is undefined for negative char values, which
    // bytes above 127 can be.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::any_of(std::begin(kWords), std::end(kWords), [&](const char* word) { return lower == word; });
}

// Digits of the base only, at most `maxDigits` of them (every reader converts to a 32- or 64-bit number).
bool isNumber(const std::string& value, bool allowSign, int base, size_t maxDigits)
{
    size_t at = 0;
    if (allowSign && !value.empty() && value[0] == '-')
        at = 1;
    // Refuses an empty value and a lone "-". The sign is not counted, so with maxDigits 10 a
    // signed value may be 11 characters long.
    if (at == value.size() || value.size() - at > maxDigits)
        return false;
    for (; at < value.size(); ++at) {
        const char c = value[at];
        // For base 8 the bound is '0' + 8, which is '8', so "0644" passes and "0684" fails. This
        // works only for bases up to 10.
        if (c < '0' || c >= static_cast<char>('0' + base))
            return false;
    }
    return true;
}

} // namespace

namespace ConnConfigRules {

// These keys also have kinds above, and a well-formed value for one of them passes
// isAcceptableValue; only this answer marks them as closed to change.
bool isProtectedKey(int keyId)
{
    return keyId == kConfigChallengeClient || keyId == kConfigLinkMode || keyId == kConfigCertificateFile ||
           keyId == kConfigSSLCipherList;
}

bool isAcceptableValue(int keyId, const std::string& value, std::string& reason)
{
    // The explicit length 3 keeps the NUL in the search set; a plain literal would end at it. This
    // runs before the kind test because text values get no other check.
    if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        reason = "the value holds a line break or a NUL character";
        return false;
    }
    switch (kindOf(keyId)) {
    case ValueKind::kSwitch:
        if (!isSwitchWord(value)) {
            reason = "the key takes true, false, yes, no, on, off, 1 or 0";
            return false;
        }
        return true;
    case ValueKind::kUnsigned:
        // Nineteen digits at most: the largest, 9999999999999999999, still fits an unsigned 64-bit
        // number.
        if (!isNumber(value, false, 10, 19)) {
            reason = "the key takes a decimal number";
            return false;
        }
        return true;
    case ValueKind::kSigned:
        if (!isNumber(value, true, 10, 10)) {
            reason = "the key takes a signed decimal number";
            return false;
        }
        return true;
    case ValueKind::kOctal:
        // Four octal digits reach at most 7777, which is 4095 in decimal.
        if (!isNumber(value, false, 8, 4)) {
            reason = "the key takes an octal number";
            return false;
        }
        return true;
    case ValueKind::kText: return true;
    }
    return true;
}

} // namespace ConnConfigRules

/*
 * Describes the agent as an XML document: its identity and uptime, the outcome of the last upgrade
 * as kept in the configuration, and the state of the block CBT driver. Values pass through text
 * form on the way, and an empty text means the attribute is left out. The upgrade values are
 * parsed strictly first, so that a bad one costs a log line and its own attributes, not the
 * document.
 */
#include "hostagents/zurozira/model/agent.h"

#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/common/error_catalogue.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"

#include <cctype>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>
#include <optional>

namespace {

constexpr int64_t kMicrosecondsPerSecond = 1000000;

// Caps the top only: 3000000000 becomes 2147483647, while a negative count passes unchanged.
int64_t truncatedSeconds(int64_t seconds) { return seconds > INT32_MAX ? INT32_MAX : seconds; }

// A whole text of decimal digits with an optional leading minus, within the range given; none for anything else.
std::optional<int64_t> wholeDecimal(const std::string& text, int64_t lowest, int64_t highest)
{
    size_t digits = !text.empty() && text[0] == '-' ? 1 : 0;
    // Refuses an empty text and a lone minus. Eighteen digits at most, leading zeros included,
    // keep the value below 10^18, so the loop cannot overflow int64_t and needs no check of its
    // own.
    if (digits == text.size() || text.size() - digits > 18)
        return std::nullopt;
    int64_t value = 0;
    for (size_t i = digits; i < text.size(); ++i) {
        // The cast matters: isdigit is undefined for a negative char, which a byte above 127 can
        // be.
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    if (digits)
        value = -value;
    if (value < lowest || value > highest)
        return std::nullopt;
    return value;
}

// "%Y-%m-%d %H:%M:%S" in UTC; empty when the count is no calendar time.
std::string utcDateText(int64_t seconds)
{
    std::time_t when = static_cast<std::time_t>(seconds);
    std::tm calendar{};
    char text[256];
    // gmtime_r gives null when the year does not fit its int field. An 18-digit count passes
    // wholeDecimal but can lie billions of years away, and ends here.
    if (!::gmtime_r(&when, &calendar) || std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &calendar) == 0)
        return std::string();
    return text;
}

} // namespace

// Subtracts seconds and microseconds apart, then borrows. Started at 100 s 900000 us and read at
// 105 s 200000 us, it has 5 s and -700000 us, which becomes 4 s 300000 us. startTime_ must come
// from the same clock for this to hold.
Agent::TimeValue Agent::getUptime() const
{
    auto sinceEpoch =
        std::chrono::duration_cast<std::chrono::microseconds>(platform::clock().now().time_since_epoch()).count();
    int64_t nowSeconds = sinceEpoch / kMicrosecondsPerSecond;
    int64_t nowMicroseconds = sinceEpoch % kMicrosecondsPerSecond;
    TimeValue uptime;
    uptime.seconds = truncatedSeconds(nowSeconds - startTime_.seconds);
    uptime.microseconds = nowMicroseconds - startTime_.microseconds;
    while (uptime.microseconds < 0) {
        uptime.microseconds += kMicrosecondsPerSecond;
        --uptime.seconds;
    }
    while (uptime.microseconds >= kMicrosecondsPerSecond) {
        uptime.microseconds -= kMicrosecondsPerSecond;
        ++uptime.seconds;
    }
    return uptime;
}

// Port 0 counts as not set and gives an empty text, which toXml leaves out.
std::string Agent::getPortText() const { return port_ == 0 ? std::string() : std::to_string(port_); }

std::string Agent::getProtocolVersionText() const
{
    return protocolVersion_ == 0 ? std::string() : std::to_string(protocolVersion_);
}

// Whole seconds only; a fresh agent gives "0", not an empty text, so the attribute is still
// written.
std::string Agent::getUptimeText() const { return std::to_string(getUptime().seconds); }

std::string Agent::toXml() const
{
    XmlCommand agent("agent");
    auto add = [&agent](const char* attribute, const std::string& value) {
        if (!value.empty())
            agent.setAttribute(attribute, value);
    };
    add("name", getName());
    add("type", getType());
    add("desc", getDescription());
    add("port", getPortText());
    add("protocolversion", getProtocolVersionText());
    add("version", getVersion());
    add("uptime", getUptimeText());

    ConnectorConfig* config = ConnectorConfig::instance();
    add("uploadversion", config->getValue(kConfigUpgradeVersion));
    // A hand-edited or damaged value loses its own attribute only; the rest of the description still goes out.
    std::string codeText = config->getValue(kConfigUpgradeCode);
    // -1 writes neither attribute, 0 writes errorcode alone, and any other number writes both. The
    // int32 bounds keep the cast below from changing the value. An empty text is no number and
    // takes the warning branch.
    if (std::optional<int64_t> code = wholeDecimal(codeText, INT32_MIN, INT32_MAX)) {
        if (*code != -1)
            add("errorcode", std::to_string(*code));
        if (*code != -1 && *code != 0)
            add("errormessage",
                getErrorMessage(static_cast<int32_t>(*code)) + ". " + config->getValue(kConfigUpgradeError));
    } else {
        LOG_WARN("Agent::toXml: UpgradeCode %s is not a number; the upgrade result is left out", codeText);
    }
    std::string dateText = config->getValue(kConfigUpgradeDate);
    if (std::optional<int64_t> date = wholeDecimal(dateText, INT64_MIN, INT64_MAX)) {
        // 0 stands for no date and is passed over without a warning; 86400 would give "1970-01-02
        // 00:00:00".
        if (*date != 0) {
            std::string installDate = utcDateText(*date);
            if (installDate.empty())
                LOG_WARN("Agent::toXml: UpgradeDate %s is no calendar time; the install date is left out", dateText);
            add("installdate", installDate);
        }
    } else {
        LOG_WARN("Agent::toXml: UpgradeDate %s is not a number; the install date is left out", dateText);
    }

    auto* blockCbt = new XmlCommand("blockcbt");
    std::string driverName, driverState, driverVersion;
    OsdepVdsManager* manager = getVdsManager();
    // Enabled needs both a manager and a query that returns 0; without a manager the query is
    // never made.
    if (manager && manager->getCbtDriverInfo(driverName, driverState, driverVersion) == 0) {
        blockCbt->setAttribute("state", "enabled");
        if (!driverVersion.empty())
            blockCbt->setAttribute("driverversion", driverVersion);
    } else {
        blockCbt->setAttribute("state", "disabled");
    }
    // Asked apart from the state, so a disabled driver can still be reported as capable.
    blockCbt->setAttribute("capable", manager && manager->isCbtCapable() ? "true" : "false");
    auto* cbt = new XmlCommand("cbt");
    cbt->addChild(blockCbt);
    agent.addChild(cbt);
    return agent.toDocument();
}

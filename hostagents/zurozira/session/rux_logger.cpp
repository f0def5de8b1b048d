/*
 * Turns a job-status message into one XML record, sends it to the attached outputs and passes the
 * plain message on to the agent log. Messages arrive through log, directly or by way of logf and
 * the hook installed at start-up; the threshold that open takes from the environment decides which
 * go further. The output list is shared between threads and is touched only under its lock.
 */
#include "hostagents/zurozira/session/rux_logger.h"

#include "hostagents/zurozira/core/job_hooks.h"

#include "hostagents/platform/environment.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/session/io_handler.h"

#include <ace/Singleton.h>
#include <ace/Mutex.h>

#include <algorithm>
#include <cstdlib>
#include <strings.h>

namespace {

// A larger number is more severe; the threshold test in log relies on this order.
struct LevelRow {
    int level;
    const char* name;
};

// Read from the top: a name finds its first row, and a level its first row (4 is "DEBUG1", 10 "WARN").
constexpr LevelRow kLevels[] = {{1, "DEBUG3"}, {2, "DEBUG2"}, {4, "DEBUG1"},   {4, "DEBUG"},   {8, "CONFIG"},
                                {9, "INFO"},   {10, "WARN"},  {10, "WARNING"}, {11, "SEVERE"}, {12, "PANIC"}};

} // namespace

RuxLogger* RuxLogger::instance() { return ACE_Singleton<RuxLogger, ACE_Mutex>::instance(); }

RuxLogger::RuxLogger() = default;

RuxLogger::~RuxLogger()
{
    std::lock_guard<std::recursive_mutex> lock(outputsLock_);
    outputs_.clear();
}

const char* RuxLogger::levelName(int level)
{
    for (const LevelRow& row : kLevels)
        if (row.level == level)
            return row.name;
    // An unknown level gives an empty string, not null, so the result can go straight into an
    // attribute.
    return "";
}

int RuxLogger::levelFromName(const std::string& name)
{
    for (const LevelRow& row : kLevels)
        if (::strcasecmp(row.name, name.c_str()) == 0)
            return row.level;
    return 0;
}

namespace {

// Job-status lines of code below the session layer (script output, say) reach the appliance through this logger.
const bool gStatusSinkInstalled = [] {
    // Runs during static initialisation. The instance is looked up per message, so installing the
    // hook does not create the logger. "%s" keeps percent signs in the message from being read as
    // format, and logf's buffer limits its length.
    job_hooks::setStatusSink(
        [](int level, const std::string& message) { RuxLogger::instance()->logf(level, "%s", message); });
    return true;
}();

} // namespace

int RuxLogger::forwardedLevel(int level)
{
    switch (level) {
    case 1: return LogLevel::TRACE3;
    case 2: return LogLevel::TRACE2;
    case 4:
    case 8: return LogLevel::DEBUG;
    case 10: return LogLevel::WARN;
    case 11:
    case 12: return LogLevel::ERROR;
    default: return LogLevel::INFO;
    }
}

void RuxLogger::open(const std::string& sinkName, const std::string& jobName)
{
    sinkName_ = sinkName;
    jobName_ = jobName;
    auto named = platform::environmentVariable("RUX_LOG_LEVEL");
    // 0 stands for both an unset variable and an unknown name, and either falls back to INFO. With
    // "warn" the threshold is 10, so a message at level 9 is dropped.
    int level = named ? levelFromName(named->c_str()) : 0;
    threshold_ = level != 0 ? level : RuxLogLevel::INFO;
}

void RuxLogger::setName(const std::string& jobName) { jobName_ = jobName; }

void RuxLogger::setProgress(uint16_t value, bool add)
{
    // The sum is made in int, so it cannot wrap before the cap: 90 plus 20 gives 110, stored as
    // 100.
    int progress = add ? progress_ + value : value;
    progress_ = static_cast<uint16_t>(std::min(progress, 100));
}

void RuxLogger::setStatus(uint16_t value) { status_ = value; }

void RuxLogger::addOutput(int handle, int mode)
{
    // The output gets its framing mode before it joins the list, so no other thread can send
    // through it half set up.
    auto output = std::make_shared<IOHandler>(ACE_INVALID_HANDLE, handle);
    output->setFramingMode(mode);
    std::lock_guard<std::recursive_mutex> lock(outputsLock_);
    outputs_.push_back(std::move(output));
}

void RuxLogger::removeOutput(int handle)
{
    std::lock_guard<std::recursive_mutex> lock(outputsLock_);
    auto it = std::find_if(outputs_.begin(), outputs_.end(), [handle](const std::shared_ptr<IOHandler>& output) {
        return output->getHandle() == handle;
    });
    if (it != outputs_.end())
        outputs_.erase(it);
}

void RuxLogger::clearOutputs()
{
    std::lock_guard<std::recursive_mutex> lock(outputsLock_);
    outputs_.clear();
}

size_t RuxLogger::outputCount()
{
    std::lock_guard<std::recursive_mutex> lock(outputsLock_);
    return outputs_.size();
}

// From here on log returns at its first test, which stops the agent log's copy too; attached
// outputs stay in the list.
void RuxLogger::reset() { enabled_ = false; }

std::string RuxLogger::stripXmlSpecials(const std::string& text)
{
    std::string kept;
    kept.reserve(text.size());
    for (char c : text)
        if (c != '<' && c != '"' && c != '>' && c != '&')
            kept.push_back(c);
    // The CR test needs a second pass because removing a character can bring CR and LF together:
    // CR, "<", LF ends as LF alone. A CR not followed by LF stays.
    std::string out;
    out.reserve(kept.size());
    for (size_t i = 0; i < kept.size(); ++i)
        if (!(kept[i] == '\r' && i + 1 < kept.size() && kept[i + 1] == '\n'))
            out.push_back(kept[i]);
    return out;
}

std::string RuxLogger::statusText(std::string& progressText)
{
    progressText = "0";
    return std::string();
}

void RuxLogger::log(int level, const std::string& message, XmlCommand* details)
{
    if (!enabled_ || level < threshold_ || (message.empty() && details == nullptr))
        return;

    XmlCommand record("jobstatus");
    record.setAttribute("job", jobName_);
    std::string progressText;
    record.setAttribute("status", statusText(progressText));
    record.setAttribute("progress", progressText);
    // An INFO record carries no loglevel attribute.
    if (level != RuxLogLevel::INFO)
        record.setAttribute("loglevel", levelName(level));
    record.setAttribute("message", stripXmlSpecials(message));
    XmlCommand* wrapper = nullptr;
    XmlCommand* detailsSibling = nullptr;
    if (details) {
        // Lent for the serialisation only: the caller's element keeps its place in the caller's tree.
        detailsSibling = details->nextSibling;
        wrapper = new XmlCommand("details");
        wrapper->addChild(details);
        record.addChild(wrapper);
    }
    std::string text = record.toXml(true);
    if (wrapper) {
        // Unhooks the caller's element before the record and its wrapper go away, then restores
        // the sibling link saved above.
        wrapper->firstChild = nullptr;
        details->nextSibling = detailsSibling;
    }
    text += "\n";

    {
        // Held for the whole round of sends, so records from two threads cannot mix on an output;
        // a slow output therefore delays other callers.
        std::lock_guard<std::recursive_mutex> lock(outputsLock_);
        for (auto it = outputs_.begin(); it != outputs_.end();) {
            // An output whose send fails is dropped for good, and the loop goes on with the one
            // after it.
            if ((*it)->sendMessage(text.data(), text.size(), nullptr, nullptr) != 0)
                it = outputs_.erase(it);
            else
                ++it;
        }
    }

    TalvoroLogger* logger = TalvoroLogger::instance();
    if (logger->isOpen) {
        // The agent log applies its own level filter and gets the message as passed in, with its
        // XML characters but without the details.
        int forwarded = forwardedLevel(level);
        if (logger->isEnabled(LogChannel::GENERIC, forwarded))
            logger->log(LogChannel::GENERIC, forwarded, "%s", message);
    }
}

#pragma once
// The job-status logger: one-line "jobstatus" XML records to any attached outputs (sockets or the console), with
// its own numeric levels; every accepted message is also forwarded to the agent log on GENERIC.
#include "hostagents/zurozira/core/format_string.h"
#include "hostagents/zurozira/core/job_hooks.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class IOHandler;
class XmlCommand;

class RuxLogger {
public:
    // The process-wide instance (created on first use, destroyed with the reactor framework's singletons).
    static RuxLogger* instance();

    RuxLogger();
    virtual ~RuxLogger();
    RuxLogger(const RuxLogger&) = delete;
    RuxLogger& operator=(const RuxLogger&) = delete;

    // Stores both names; the threshold becomes the level named by RUX_LOG_LEVEL, or INFO.
    virtual void open(const std::string& sinkName, const std::string& jobName);
    virtual void setName(const std::string& jobName);
    // progress := value (or progress + value), at most 100.
    virtual void setProgress(uint16_t value, bool add);
    virtual void setStatus(uint16_t value);
    // Attaches an output that writes to `handle` with the given framing mode (0 text lines, 1 framed, 2 unknown).
    virtual void addOutput(int handle, int mode);
    virtual void removeOutput(int handle);
    // Sends a record of the message (and the caller's details element, which stays the caller's) to every output
    // and forwards the message to the agent log. Dropped below the threshold, or when both are empty.
    virtual void log(int level, const std::string& message, XmlCommand* details = nullptr);
    virtual void clearOutputs();
    virtual void reset();
    // The text without <, ", > and & (removed, not escaped), and without the CR of each CR LF.
    virtual std::string stripXmlSpecials(const std::string& text);
    // The status text (empty) and the progress text ("0").
    virtual std::string statusText(std::string& progressText);

    // Formats into a 1,024-byte buffer (longer text is cut without a mark) and logs without details.
    template <typename... Args>
    void logf(int level, const char* format, const Args&... args)
    {
        char buffer[1024];
        formatString(buffer, static_cast<unsigned>(sizeof buffer), format, args...);
        log(level, buffer, nullptr);
    }

    // The first row of the level table with this level ("" when none), and the level of a name (any case; 0 when
    // none).
    static const char* levelName(int level);
    static int levelFromName(const std::string& name);
    // The agent log's level for a job-status level.
    static int forwardedLevel(int level);

    int threshold() const { return threshold_; }
    uint16_t progress() const { return progress_; }
    uint16_t status() const { return status_; }
    const std::string& jobName() const { return jobName_; }
    size_t outputCount();

private:
    std::vector<std::shared_ptr<IOHandler>> outputs_;
    std::string sinkName_;
    std::string jobName_;
    std::recursive_mutex outputsLock_;
    uint16_t status_ = 0;
    uint16_t progress_ = 0;
    int threshold_ = RuxLogLevel::INFO;
    bool enabled_ = true;
};

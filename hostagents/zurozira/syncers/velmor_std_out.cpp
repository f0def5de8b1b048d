#include "hostagents/zurozira/syncers/velmor_std_out.h"

#include "hostagents/zurozira/common/child_process_runner.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/syncers/volume_syncer.h"
#include "rux/common/utils/string_utils.h"

#include <cctype>
#include <cstdint>
#include <limits>

namespace {

bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The decimal number at `from` after any blanks; reading stops at the first other character. 0 when there is no
// digit or the number does not fit.
uint64_t readUnsigned(const std::string& text, size_t from)
{
    while (from < text.size() && (text[from] == ' ' || text[from] == '\t'))
        ++from;
    uint64_t value = 0;
    for (; from < text.size() && isDigit(text[from]); ++from) {
        uint64_t digit = static_cast<uint64_t>(text[from] - '0');
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10)
            return 0;
        value = value * 10 + digit;
    }
    return value;
}

uint64_t readAfter(const std::string& text, const std::string& marker)
{
    size_t at = text.find(marker);
    return at == std::string::npos ? 0 : readUnsigned(text, at + marker.size());
}

// The engine's own log lines carry their time stamp and thread number: "2026-01-02 03:04:05.678 ... [12] text".
std::string withoutLogPrefix(const std::string& line)
{
    bool stamped = line.size() > 4 && isDigit(line[0]) && isDigit(line[1]) && isDigit(line[2]) && isDigit(line[3]) &&
                   line[4] == '-';
    size_t bracket = line.find(']');
    if (!stamped || bracket == std::string::npos)
        return line;
    size_t begin = bracket + 1;
    while (begin < line.size() && line[begin] == ' ')
        ++begin;
    return line.substr(begin);
}

} // namespace

bool isVelmorProgressLine(const std::string& text)
{
    size_t i = 0;
    if (i >= text.size() || text[i] != '[')
        return false;
    size_t digits = ++i;
    while (i < text.size() && isDigit(text[i]))
        ++i;
    if (i == digits || i >= text.size() || text[i] != ']')
        return false;
    if (++i >= text.size() || text[i] != ' ')
        return false;
    ++i;
    while (i < text.size() && isDigit(text[i]))
        ++i;
    if (i >= text.size() || text[i] != '.')
        return false;
    ++i;
    while (i < text.size() && isDigit(text[i]))
        ++i;
    return i < text.size() && text[i] == '%';
}

VelmorStdOut::VelmorStdOut(VolumeSyncer* syncer, SkippedFiles* skippedFiles)
    : syncer_(syncer), skippedFiles_(skippedFiles)
{}

void VelmorStdOut::attach(ChildProcess&, ChildProcessRunner& runner) { runner_ = &runner; }

void VelmorStdOut::write(const std::string& line)
{
    size_t feed = line.find('\n');
    if (feed != std::string::npos && feed + 1 != line.size()) {
        LOG_ERROR("More than one line of output was passed to VelmorStdOut::write");
        LOG_PASS("%s", line);
        return;
    }
    std::string text = trimRightCopy(line, "\r\n");
    LOG_PASS("%s", text);
    parse(withoutLogPrefix(text));
    if (syncer_->isStopRequested() && runner_)
        runner_->quitRequested.store(true);
}

void VelmorStdOut::parse(const std::string& text)
{
    static const std::string kErrorInfo = "ErrorInfo:";
    static const std::string kSkippedFile = "SkippedFile:";
    static const std::string kApplicationSize = "Application-size: ";
    static const std::string kApplicationReservedSize = "Application-Reserved-size: ";
    static const std::string kBytesCopied = "Bytes Copied: ";

    if (startsWith(text, kErrorInfo.c_str())) {
        std::string error = trim(text.substr(kErrorInfo.size()));
        if (!error.empty()) {
            auto lock = syncer_->lockResult();
            syncer_->resultUnderLock().addErrorMsg(error);
        }
    } else if (startsWith(text, kSkippedFile.c_str())) {
        std::string rest = trim(text.substr(kSkippedFile.size()));
        size_t tab = rest.find('\t');
        if (tab != std::string::npos && skippedFiles_)
            (*skippedFiles_)[rest.substr(tab + 1)].push_back(rest.substr(0, tab));
    } else if (startsWith(text, kApplicationSize.c_str())) {
        if (uint64_t size = readUnsigned(text, kApplicationSize.size()))
            syncer_->setApplicationSize(static_cast<int64_t>(size));
    } else if (startsWith(text, kApplicationReservedSize.c_str())) {
        if (uint64_t size = readUnsigned(text, kApplicationReservedSize.size()))
            syncer_->setApplicationReservedSize(static_cast<int64_t>(size));
    } else if (startsWith(text, kBytesCopied.c_str())) {
        if (uint64_t bytes = readUnsigned(text, kBytesCopied.size()))
            syncer_->setBytesCopied(static_cast<int64_t>(bytes));
    } else if (startsWith(text, "Copied ") && text.size() > 7 && isDigit(text[7])) {
        // "Copied %Q files (%Q bytes)": the byte count is the one in the parentheses.
        size_t open = text.find('(');
        if (open != std::string::npos)
            if (uint64_t bytes = readUnsigned(text, open + 1))
                syncer_->setBytesCopied(static_cast<int64_t>(bytes));
    } else if (isVelmorProgressLine(text)) {
        parseProgress(text);
    }
}

void VelmorStdOut::parseProgress(const std::string& text)
{
    auto lock = syncer_->lockResult();
    ExecutionResult& result = syncer_->resultUnderLock();
    size_t space = text.find(' ');
    if (text.find('%') != std::string::npos && space != std::string::npos) {
        // The whole-number part of the percentage; the progress never goes down.
        uint64_t percentage = readUnsigned(text, space + 1);
        if (percentage != 0 && percentage <= std::numeric_limits<int32_t>::max() &&
            static_cast<int32_t>(percentage) > result.getProgress())
            result.setProgress(static_cast<int32_t>(percentage));
    }
    if (text.find("stats: ") != std::string::npos && text.find("duration: ") != std::string::npos) {
        uint64_t bytes = readAfter(text, "stats: ");
        uint64_t seconds = readAfter(text, "duration: ");
        if (bytes > result.getBytesCopied())
            result.setDataCopied(bytes, static_cast<double>(seconds));
    }
}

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

bool isUpperOrDigit(char c) { return (c >= 'A' && c <= 'Z') || isDigit(c); }

// The decimal number that begins at `from`; `end` is where its digits stop. 0 when there is no digit or the number
// does not fit.
uint64_t readUnsigned(const std::string& text, size_t from, size_t& end)
{
    uint64_t value = 0;
    for (end = from; end < text.size() && isDigit(text[end]); ++end) {
        uint64_t digit = static_cast<uint64_t>(text[end] - '0');
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10)
            return 0;
        value = value * 10 + digit;
    }
    return value;
}

uint64_t readAfter(const std::string& text, const std::string& marker)
{
    size_t at = text.find(marker);
    size_t end = 0;
    return at == std::string::npos ? 0 : readUnsigned(text, at + marker.size(), end);
}

// A number that is the whole rest of the text from `from` but for `suffix` ("Bytes Copied: 4096 bytes"); 0 for any
// other text.
uint64_t readWholeNumber(const std::string& text, size_t from, const std::string& suffix)
{
    size_t end = 0;
    uint64_t value = readUnsigned(text, from, end);
    return end > from && text.compare(end, std::string::npos, suffix) == 0 ? value : 0;
}

// "Copied %Q files (%Q bytes)": the byte count, or 0 for any other text.
uint64_t readCopiedFilesBytes(const std::string& text)
{
    static const std::string kCopied = "Copied ";
    static const std::string kFiles = " files (";
    size_t end = 0;
    if (text.compare(0, kCopied.size(), kCopied) != 0)
        return 0;
    readUnsigned(text, kCopied.size(), end);
    if (end == kCopied.size() || text.compare(end, kFiles.size(), kFiles) != 0)
        return 0;
    return readWholeNumber(text, end + kFiles.size(), " bytes)");
}

// The text of a line that the engine's logger wrote: what follows its prefix "YYYY-MM-DD HH:MM:SS.mmm TAG-LEVEL[id] "
// (the level padded with blanks, exactly one blank after the bracket). The engine writes every message on one line
// of its own, so a name inside a message never begins such a text; anything else the child printed carries no
// result.
bool engineLineText(const std::string& line, std::string& text)
{
    static const char kStamp[] = "dddd-dd-dd dd:dd:dd.ddd ";
    size_t i = 0;
    for (; kStamp[i] != '\0'; ++i) {
        if (i >= line.size() || (kStamp[i] == 'd' ? !isDigit(line[i]) : line[i] != kStamp[i]))
            return false;
    }
    auto word = [&] {
        size_t start = i;
        while (i < line.size() && isUpperOrDigit(line[i]))
            ++i;
        return i > start;
    };
    if (!word() || i >= line.size() || line[i++] != '-' || !word())
        return false;
    while (i < line.size() && line[i] == ' ')
        ++i;
    if (i >= line.size() || line[i++] != '[')
        return false;
    size_t digits = i;
    while (i < line.size() && isDigit(line[i]))
        ++i;
    if (i == digits || line.compare(i, 2, "] ") != 0)
        return false;
    text = line.substr(i + 2);
    return true;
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
    std::string engineText;
    if (engineLineText(text, engineText))
        parse(engineText);
    if (syncer_->isStopRequested() && runner_)
        runner_->quitRequested.store(true);
}

void VelmorStdOut::parse(const std::string& text)
{
    // The result lines exactly as the engine writes them; a text that merely begins like one is no result.
    static const std::string kErrorInfo = "ErrorInfo: ";
    static const std::string kSkippedFile = "SkippedFile: ";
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
        // The engine writes a tab of a name or a reason as an escape: one tab parts the two.
        std::string rest = trim(text.substr(kSkippedFile.size()));
        size_t tab = rest.find('\t');
        if (tab != std::string::npos && tab != 0 && rest.find('\t', tab + 1) == std::string::npos && skippedFiles_)
            (*skippedFiles_)[rest.substr(tab + 1)].push_back(rest.substr(0, tab));
    } else if (startsWith(text, kApplicationSize.c_str())) {
        if (uint64_t size = readWholeNumber(text, kApplicationSize.size(), ""))
            syncer_->setApplicationSize(static_cast<int64_t>(size));
    } else if (startsWith(text, kApplicationReservedSize.c_str())) {
        if (uint64_t size = readWholeNumber(text, kApplicationReservedSize.size(), ""))
            syncer_->setApplicationReservedSize(static_cast<int64_t>(size));
    } else if (startsWith(text, kBytesCopied.c_str())) {
        if (uint64_t bytes = readWholeNumber(text, kBytesCopied.size(), " bytes"))
            syncer_->setBytesCopied(static_cast<int64_t>(bytes));
    } else if (uint64_t bytes = readCopiedFilesBytes(text)) {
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
        size_t end = 0;
        uint64_t percentage = readUnsigned(text, space + 1, end);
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

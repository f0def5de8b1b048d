/*
 * Turns small text files into sets of lines and back, and turns one job's statistics into the byte
 * estimate for the next. Reading goes through textLines, which undoes the CR LF line ends that
 * writeListFile puts after its entries. The numbers parseDiskStats takes from the last statistics
 * line are what expectedJobBytes starts from, with two zeros standing for no usable record.
 */
#include "hostagents/velmor/src/job_state_files.h"

#include "hostagents/platform/decimal_text.h"
#include "hostagents/platform/files.h"
#include "hostagents/velmor/src/path_rules.h"
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "rux/common/utils/encoding.h"
#include "rux/common/utils/string_split.h"
#include "rux/common/utils/string_utils.h"

#include <limits>

namespace {

constexpr uint32_t kStateFileMode = 0644;

// The lines of a text as a text-mode stream reads them: LF or CR LF ends a line, and a final line end opens no
// further line.
std::vector<std::string> textLines(const std::string& text)
{
    std::vector<std::string> lines;
    splitString(lines, text, "\n", false);
    // Text ending in LF leaves an empty piece after it, so "a\r\nb\r\n" has to give two lines, not
    // three.
    if (!text.empty() && text.back() == '\n')
        lines.pop_back();
    for (std::string& line : lines) {
        // Only one CR is taken off, and a blank line stays in the result as an empty string.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
    }
    return lines;
}

} // namespace

void readListFile(const std::wstring& path, std::set<std::wstring>& entries)
{
    entries.clear();
    std::string text;
    if (!platform::files().readFile(wideToUtf8(path), text))
        return;
    for (const std::string& line : textLines(text))
        entries.insert(toWString(line));
}

void readPathListFile(const std::wstring& path, std::set<std::wstring>& paths)
{
    // Set elements cannot be changed in place, so the raw lines are read apart; two that tidy to
    // the same path become one.
    std::set<std::wstring> entries;
    readListFile(path, entries);
    paths.clear();
    for (const std::wstring& entry : entries)
        paths.insert(tidyPath(entry));
}

void writeListFile(const std::wstring& path, const std::vector<std::wstring>& entries)
{
    std::string file = wideToUtf8(path);
    if (entries.empty()) {
        platform::files().unlink(file);
        return;
    }
    std::string text;
    for (const std::wstring& entry : entries)
        text += wideToAnsiString(entry) + "\r\n";
    platform::files().writeFileAtomically(file, text, kStateFileMode);
}

void writeWideListFile(const std::wstring& path, const std::vector<std::wstring>& entries)
{
    writeListFile(path, entries);
}

std::wstring rctUnmapMarkerPath(const VelmorOptions& options)
{
    return appendPath(options.dataDirectory, L"rct-unmap");
}

PreviousDiskStats parseDiskStats(const std::string& text)
{
    PreviousDiskStats previous;
    std::vector<std::string> lines = textLines(text);
    // A text ending in a blank line gives zeros here without a warning; earlier lines are not
    // tried instead.
    if (lines.empty() || lines.back().empty())
        return previous;
    const std::string& line = lines.back();
    std::vector<std::string> fields;
    splitString(fields, line, ",", false);
    if (fields.size() < 3)
        return previous;
    constexpr uint64_t kLimit = std::numeric_limits<uint64_t>::max();
    // The first number may already be stored when the third field fails, so the failure path
    // returns a fresh struct rather than a half-filled one.
    if (!platform::readDecimal(trimSpace(fields[0]), kLimit, previous.sourceUsedBytes) ||
        !platform::readDecimal(trimSpace(fields[2]), kLimit, previous.examinedBytes)) {
        LOG_WARN("Failed converting '%s' into disk stats, resetting to zero\n", line);
        return PreviousDiskStats();
    }
    return previous;
}

uint64_t expectedJobBytes(bool restore, const PreviousDiskStats& previous, uint64_t sourceUsedBytes)
{
    if (restore)
        return previous.examinedBytes != 0 ? previous.examinedBytes : sourceUsedBytes;
    // Without a record, the whole used space counts as still to be examined.
    if (previous.sourceUsedBytes == 0 && previous.examinedBytes == 0)
        return sourceUsedBytes;
    constexpr uint64_t kMost = std::numeric_limits<uint64_t>::max();
    if (sourceUsedBytes >= previous.sourceUsedBytes) {
        // With 100 used and 40 examined before, 130 used now gives 40 + 30 = 70. The limit is
        // tested by subtraction because the sum itself could wrap.
        uint64_t growth = sourceUsedBytes - previous.sourceUsedBytes;
        return previous.examinedBytes > kMost - growth ? kMost : previous.examinedBytes + growth;
    }
    // From the same record, 70 used now gives 40 - 30 = 10, and 50 used now gives 0.
    uint64_t shrinkage = previous.sourceUsedBytes - sourceUsedBytes;
    return previous.examinedBytes > shrinkage ? previous.examinedBytes - shrinkage : 0;
}

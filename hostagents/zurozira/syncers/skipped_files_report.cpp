#include "hostagents/zurozira/syncers/skipped_files_report.h"

#include "hostagents/zurozira/core/path_utils.h"
#include "rux/common/utils/encoding.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace {

constexpr size_t kListedPaths = 5;

} // namespace

std::string buildSkippedFilesReport(const SkippedFiles& skippedFiles)
{
    std::string report;
    for (const auto& [reason, paths] : skippedFiles) {
        // Sorted as the paths they name: separators collapsed and a trailing one dropped, case ignored.
        std::vector<std::pair<std::wstring, const std::string*>> sorted;
        sorted.reserve(paths.size());
        for (const std::string& path : paths)
            sorted.emplace_back(normalizePath(toWString(path)), &path);
        std::sort(sorted.begin(), sorted.end(),
                  [](const auto& a, const auto& b) { return compareNoCase(a.first, b.first) < 0; });

        if (!report.empty())
            report += "\n";
        report += "Skipped " + std::to_string(paths.size()) +
                  " files that will be retried on the next backup because: " + reason + ":";
        for (size_t i = 0; i < sorted.size(); ++i) {
            if (i == kListedPaths) {
                report += "\n... see ZurOzira.log for full details ...";
                break;
            }
            report += "\n- " + *sorted[i].second;
        }
    }
    return report;
}

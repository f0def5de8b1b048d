/*
 * Maps a writer known by two names to an application type, where table order outranks which name
 * matched.
 */
#include "hostagents/zurozira/constants/vss_writer_names.h"

std::string writerApplicationType(const std::string& writerName, const std::string& otherName)
{
    for (const auto& row : VssWriterNames::kWriterTypes) {
        if (writerName == row.writerName || otherName == row.writerName)
            return row.applicationType;
    }
    if (writerName.empty() || otherName.empty())
        return std::string();
    return writerName;
}

/*
 * Turns the text RMAN prints into values for the caller and keeps no state between calls. The
 * policy reader finds one of two fixed phrases, cuts the text from there and takes the first
 * numeric token; the report reader goes line by line and picks a column by its position. Each has
 * its own splitter: one gives a token for each blank, the other folds runs of blanks and tabs
 * together.
 */
#include "hostagents/zurozira/oracle/rman_reports.h"

#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "hostagents/zurozira/oracle/rman_literals.h"
#include "rux/common/utils/string_utils.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace {

// A semicolon only ends a token, while a blank also adds a token of its own: "OF 7 DAYS;" gives
// "OF", " ", "7", " " and "DAYS". The blank tokens do no harm, as they are not numbers.
std::vector<std::string> retentionTokens(const std::string& text)
{
    std::vector<std::string> tokens;
    std::string token;
    const auto flush = [&]() {
        if (!token.empty())
            tokens.push_back(token);
        token.clear();
    };
    for (char c : text) {
        if (c == ';') {
            flush();
        } else if (c == ' ') {
            flush();
            tokens.emplace_back(" ");
        } else {
            token += c;
        }
    }
    flush();
    return tokens;
}

// Blanks and tabs separate, runs of them count as one; a leading separator gives an empty first token.
std::vector<std::string> reportTokens(const std::string& line)
{
    std::vector<std::string> tokens;
    size_t at = 0;
    while (true) {
        const size_t end = line.find_first_of(" \t", at);
        tokens.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos)
            break;
        at = line.find_first_not_of(" \t", end);
        if (at == std::string::npos)
            break;
    }
    return tokens;
}

} // namespace

bool readRetentionPolicy(const std::string& output, std::string& type, int32_t& value)
{
    static const char* kMethod = "RMANProxy::getRMANRetention";
    std::string found = "window";
    // The whole output is searched for the window phrase first, so it wins even over a redundancy
    // line that stands before it.
    size_t position = output.find("CONFIGURE RETENTION POLICY TO RECOVERY WINDOW OF");
    if (position == std::string::npos) {
        found = "redundancy";
        position = output.find("CONFIGURE RETENTION POLICY TO REDUNDANCY");
    }
    if (position == std::string::npos)
        return false;
    const std::string rest = output.substr(position);
    LOG_INFO("RMAN RETENTION: %d, %s", static_cast<int>(position), rest);
    for (const std::string& token : retentionTokens(rest)) {
        if (!OracleUtil::isNumber(token))
            continue;
        LOG_INFO("%s: retention value %s\n", kMethod, token);
        // strtoll signals overflow through errno and does not reset it on success, so an older
        // ERANGE would fail a good number.
        errno = 0;
        const long long number = std::strtoll(token.c_str(), nullptr, 10);
        if (errno == ERANGE || number > std::numeric_limits<int32_t>::max()) {
            LOG_WARN("%s: retention value cast error %s\n", kMethod, token);
            return false;
        }
        type = found;
        value = static_cast<int32_t>(number);
        return true;
    }
    return false;
}

std::vector<std::string> reportedDatafileCopies(const std::string& report)
{
    std::vector<std::string> files;
    for (const std::string& line : textLinesOf(report)) {
        const std::vector<std::string> tokens = reportTokens(line);
        if (tokens.size() >= 5 && equalsNoCase(tokens[0], "Datafile") && equalsNoCase(tokens[1], "Copy"))
            files.push_back(tokens[4]);
    }
    return files;
}

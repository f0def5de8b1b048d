/*
 * Builds the argument vectors for running sqlcmd and judges what a run printed. Both builders
 * start from the program name, add -S only for a non-empty server and always switch variable
 * substitution off, so a caller gets a complete vector. text() derives a display line from that
 * same vector, and sqlOutputShowsError() works on the output alone, without the command.
 */
#include "hostagents/zurozira/sqlserver/sql_command.h"

#include "hostagents/zurozira/sqlserver/sql_names.h"

#include "rux/common/utils/string_utils.h"

#include <cctype>

namespace {

// sqlcmd substitutes $(NAME) in every statement and script unless -x is given; the agent's statements carry
// outside names, which must reach SQL Server as they are.
constexpr const char* kNoVariables = "-x";

} // namespace

std::string SqlCommand::text() const
{
    std::string line;
    for (const std::string& argument : arguments) {
        if (!line.empty())
            line += ' ';
        if (argument.empty() || argument.find_first_of(" \t\"") != std::string::npos)
            line += "\"" + argument + "\"";
        else
            line += argument;
    }
    return line;
}

SqlCommand SqlCommand::query(const std::string& server, const std::string& statement,
                             const std::vector<std::string>& switches,
                             const std::optional<std::string>& multiSubnetTest)
{
    SqlCommand command{{"sqlcmd"}};
    if (!server.empty())
        command.arguments.insert(command.arguments.end(), {"-S", server});
    command.arguments.insert(command.arguments.end(), {"-Q", statement});
    command.arguments.insert(command.arguments.end(), switches.begin(), switches.end());
    command.arguments.push_back(kNoVariables);
    if (multiSubnetTest && useMultiSubnetFailover(*multiSubnetTest))
        command.arguments.push_back("-M");
    return command;
}

SqlCommand SqlCommand::script(const std::string& server, const std::string& scriptPath)
{
    SqlCommand command{{"sqlcmd"}};
    if (!server.empty())
        command.arguments.insert(command.arguments.end(), {"-S", server});
    if (useMultiSubnetFailover(server))
        command.arguments.push_back("-M");
    command.arguments.insert(command.arguments.end(), {"-i", scriptPath, "-h", "-1", kNoVariables});
    return command;
}

bool sqlOutputShowsError(const std::string& output)
{
    if (findNoCase(output, "Error") != std::string::npos)
        return true;
    // Each "Msg " is tried in turn, since an informational message can stand before a real error.
    // "Msg 5701, Level 0" is passed over and the search goes on; "Msg 208, Level 16" yields level
    // 16 and ends it with true.
    for (size_t at = output.find("Msg "); at != std::string::npos; at = output.find("Msg ", at + 4)) {
        size_t i = at + 4;
        const size_t digits = i;
        while (i < output.size() && std::isdigit(static_cast<unsigned char>(output[i])))
            ++i;
        if (i == digits || output.compare(i, 8, ", Level ") != 0)
            continue;
        i += 8;
        int level = 0;
        const size_t levelDigits = i;
        // Reading stops once level has reached 100, so it never passes 999 and a long run of
        // digits cannot overflow the int.
        while (i < output.size() && std::isdigit(static_cast<unsigned char>(output[i])) && level < 100)
            level = level * 10 + (output[i++] - '0');
        if (i > levelDigits && level >= 11)
            return true;
    }
    return false;
}

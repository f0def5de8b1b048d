#pragma once
// A sqlcmd command as the agent runs it: an argument vector, so that each statement, server and file name reaches
// sqlcmd as one argument whatever it holds, and the text the logs and error messages show of it.
#include <optional>
#include <string>
#include <vector>

struct SqlCommand {
    std::vector<std::string> arguments;

    // The arguments joined by blanks, one holding a blank or a double quote (or empty) between double quotes.
    std::string text() const;

    // "sqlcmd [-S server] -Q query <switches...> [-M]": " -M" when useMultiSubnetFailover(multiSubnetTest) holds
    // (never without a text to test).
    static SqlCommand query(const std::string& server, const std::string& statement,
                            const std::vector<std::string>& switches,
                            const std::optional<std::string>& multiSubnetTest);
    // "sqlcmd [-S server] [-M] -i script -h -1", -M tested on the server.
    static SqlCommand script(const std::string& server, const std::string& scriptPath);
};

// Whether sqlcmd's output shows a failure: "Error" anywhere (letter case ignored), or an error message of SQL
// Server ("Msg n, Level l" with l of 11 or more), which sqlcmd prints with exit code 0.
bool sqlOutputShowsError(const std::string& output);

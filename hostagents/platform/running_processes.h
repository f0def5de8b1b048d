#pragma once
// The processes of this host and the Linux users they run as, as /proc and the user database give them: what a
// Unix probe would have asked of ps and /etc/passwd, asked without a shell.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct RunningProcess {
    int pid = 0;
    uint32_t uid = 0; // the real user
    // The arguments joined by single blanks; empty for a kernel thread.
    std::string commandLine;
};

// Every process that could be read; one that ends while the list is made is left out.
std::vector<RunningProcess> runningProcesses();
// The user name of a uid; false when the user database has none.
bool userNameOfUid(uint32_t uid, std::string& name);
// The login shell of a user; false when the user database does not know the user.
bool loginShellOfUser(const std::string& user, std::string& shell);

} // namespace platform

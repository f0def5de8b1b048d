#pragma once
// A SQL Server host whose agent is installed in C:\Program Files\Talvoro (its registry value set) and whose
// powershell.exe is a fake first on the tool path: it writes its argument vector, one element a line after a
// "[powershell]" line, to calls.txt; the login export leaves a record naming its instance in TmpSqlUserLogins.xml
// beside -xmlPath:<path> (and in that path itself when ps.both exists), the user listing copies dbusers-<database>.xml
// (when the test wrote one) to the -xmlPath; then it prints ps.out and exits with the code in ps.exit (0 without it).
#include "hostagents/platform/atomic_file.h"
#include "hostagents/zurozira/common/testing/fake_tool_runs.h"
#include "hostagents/zurozira/core/testing/installation_folder.h"
#include "hostagents/zurozira/sqlserver/tests/sql_inventory_host.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace sqlserver_testing {

class SqlScriptHost : public SqlInventoryHost {
protected:
    void SetUp() override
    {
        SqlInventoryHost::SetUp();
        ASSERT_EQ(core_testing::recordInstallationFolder(L"C:\\Program Files\\Talvoro"), 0u);
        write(root_.path() / "tools" / "powershell.exe",
              "#!/bin/sh\n"
              "R=\"$ZUROZIRA_PLATFORM_ROOT\"\n"
              "{ echo '[powershell]'; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } >> \"$R/calls.txt\"\n"
              "host() { printf '%s' \"$1\" | sed -e 's|^\\([A-Za-z]\\):|drives/\\1|' -e 's|\\\\|/|g'; }\n"
              "script=; xml=; inst=; db=\n"
              "while [ $# -gt 0 ]; do\n"
              "  case \"$1\" in\n"
              "    -File) script=\"$2\"; shift;; -xmlPath:*) xml=\"${1#-xmlPath:}\";;\n"
              "    -sqlServerList:*) inst=\"${1#-sqlServerList:}\";; -sqlDb:*) db=\"${1#-sqlDb:}\";;\n"
              "  esac\n"
              "  shift\n"
              "done\n"
              "target=\"$R/$(host \"$xml\")\"\n"
              "case \"$script\" in\n"
              "  *Get-SqlUserLogins.ps1) printf '<record><sid>0x01</sid><name>login of %s</name></record>' "
              "\"$inst\" > \"${target%/*}/TmpSqlUserLogins.xml\"\n"
              "    [ -f \"$R/ps.both\" ] && cat \"${target%/*}/TmpSqlUserLogins.xml\" > \"$target\";;\n"
              "  *Get-SqlUsers.ps1) [ -f \"$R/dbusers-$db.xml\" ] && cat \"$R/dbusers-$db.xml\" > \"$target\";;\n"
              "esac\n"
              "[ -f \"$R/ps.out\" ] && cat \"$R/ps.out\"\n"
              "exit $(cat \"$R/ps.exit\" 2>/dev/null || echo 0)\n",
              0755);
    }

    void write(const std::filesystem::path& path, const std::string& text, mode_t mode = 0644)
    {
        std::filesystem::create_directories(path.parent_path());
        ASSERT_EQ(platform::writeFileAtomically(path.string(), text, mode), 0);
    }
    // The agent's tmpdata folder on the host.
    std::filesystem::path tmpData() const { return drive("C") / "Program Files" / "Talvoro" / "tmpdata"; }
    void scriptPrints(const std::string& output, int exitCode)
    {
        write(root_.path() / "ps.out", output);
        write(root_.path() / "ps.exit", std::to_string(exitCode));
    }
    // Each run's argument vector.
    std::vector<std::vector<std::string>> calls() const
    {
        return common_testing::recordedToolRuns(root_.path() / "calls.txt", "[powershell]");
    }
    static std::string read(const std::filesystem::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

} // namespace sqlserver_testing

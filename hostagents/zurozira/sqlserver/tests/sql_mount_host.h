#pragma once
// A SQL Server host for the tests of a mount's last steps: the stand-in's sqlcmd behind a wrapper that also keeps a
// copy of each script it is handed (scripts/<n>.sql, in run order), a restore service as the application service
// sees it, and databases made as the request's applications carry them.
#include "hostagents/zurozira/sqlserver/tests/sql_applications.h"
#include "hostagents/zurozira/sqlserver/tests/sql_inventory_host.h"
#include "hostagents/zurozira/vss/restore/app_service.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace sqlserver_testing {

// The restore service as the application service sees it.
class MountOwner : public AppServiceOwner {
public:
    RestoreLocations ownerRestoreLocations() const override { return locations; }
    bool ownerRemount() const override { return remount; }
    std::vector<std::string> ownerTargetFiles() const override { return targetFiles; }
    void storeOwnerTargetFiles(const std::vector<std::string>& files) override { targetFiles = files; }
    std::string ownerPolicyOptions() const override { return policyOptions; }
    SessionContext* ownerSession() const override { return session; }
    void addOwnerCopiedBytes(uint64_t bytes) override { copiedBytes += bytes; }

    RestoreLocations locations;
    bool remount = false;
    std::vector<std::string> targetFiles;
    std::string policyOptions;
    SessionContext* session = nullptr;
    uint64_t copiedBytes = 0;
};

class SqlMountHost : public SqlInventoryHost {
protected:
    void SetUp() override
    {
        SqlInventoryHost::SetUp();
        const std::filesystem::path wrapper = root_.path() / "tools" / "sqlcmd";
        std::ofstream(wrapper)
            << "#!/bin/sh\nR=\"$ZUROZIRA_PLATFORM_ROOT\"\necho run >> \"$R/sqlcmd.runs\"\n"
               "host() { printf '%s' \"$1\" | sed -e 's|^\\([A-Za-z]\\):|drives/\\1|' -e "
               "'s|\\\\|/|g'; }\n"
               "p=; for a in \"$@\"; do\n"
               "  [ \"$p\" = -Q ] && printf '%s\\n' \"$a\" >> \"$R/sqlcmd.queries\"\n"
               "  if [ \"$p\" = -i ]; then mkdir -p \"$R/scripts\"; n=$(ls \"$R/scripts\" | wc -l);\n"
               "    cp \"$R/$(host \"$a\")\" \"$R/scripts/$n.sql\"; fi\n"
               "  p=$a; done\n"
               "exec \"$R/tools/zur-sqlcmd\" \"$@\"\n";
        std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    }

    // The scripts sqlcmd was handed, in run order.
    std::vector<std::string> scripts() const
    {
        std::vector<std::string> texts;
        for (int n = 0; std::filesystem::exists(root_.path() / "scripts" / (std::to_string(n) + ".sql")); ++n) {
            std::ifstream in(root_.path() / "scripts" / (std::to_string(n) + ".sql"), std::ios::binary);
            texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return texts;
    }

    // A database of the request: its files as (folder, file specification) pairs.
    static std::shared_ptr<VssApplication> sqlDatabase(const std::string& name, const std::string& path,
                                                       const std::vector<std::pair<std::string, std::string>>& files)
    {
        return sqlApplication(name, path, "\\" + path + "\\" + name, files);
    }

    void makeFolder(const std::string& windowsPath)
    {
        std::filesystem::create_directories(platform::hostPath(windowsPath));
    }

    MountOwner owner_;
};

} // namespace sqlserver_testing

#pragma once
// A host with ORCL, its datafiles as real files under C:\oradata, and the staging folder E:\stage whose datafile
// folder the test makes (RMAN makes none): for the RMAN proxy's image-copy and retention runs over the stand-in.
#include "hostagents/zurozira/oracle/rman_proxy.h"
#include "oracle_host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace oracle_testing {

class RmanStageTest : public OracleHost {
protected:
    void SetUp() override
    {
        OracleHost::SetUp();
        orcl_.sid = "ORCL";
        orcl_.services = "orcl.example.com";
        orcl_.dbid = "1234";
        orcl_.users.push_back({"BACKUP", "b4ckup", "sysdba sysbackup"});
        fs::create_directories(drive("E") / "stage/datafile");
        save(orcl_);
    }

    fs::path drive(const std::string& letter = "C") const { return root_.path() / "drives" / letter; }
    std::shared_ptr<OracleInstance> backupAccount(const std::string& options = "")
    {
        auto instance = std::make_shared<OracleInstance>("ORCL", "backup", "b4ckup", "sysbackup", "");
        instance->serviceName = "orcl.example.com";
        instance->storeOptions(options);
        return instance;
    }
    std::shared_ptr<RmanBackupOptions> stageOptions()
    {
        return std::make_shared<RmanBackupOptions>(2, "E:\\stage", "ORCL_", "C:\\tal_tmp\\log\\ORCL_rman.log");
    }
    // Datafiles 1..count of the given blocks of 8 KiB, each block filled with its own byte.
    void addDatafiles(int count, int blocks = 3)
    {
        fs::create_directories(drive() / "oradata");
        for (int i = 0; i < count; ++i) {
            const std::string number = std::to_string(orcl_.datafiles.size() + 1);
            const fs::path file = drive() / "oradata" / ("data" + number + ".dbf");
            std::ofstream out(file, std::ios::binary);
            for (int b = 0; b < blocks; ++b)
                out << std::string(8192, static_cast<char>('a' + (std::stoi(number) + b) % 26));
            orcl_.datafiles.push_back({number, "USERS", "C:\\oradata\\data" + number + ".dbf"});
        }
        // The repository the stand-in keeps stays.
        platform::OracleDatabase current = repository();
        current.datafiles = orcl_.datafiles;
        save(current);
    }
    // Two datafiles, a database in ARCHIVELOG mode that takes the operating system's log-on, and an Oracle home
    // C:\oracle\home whose tools are the stand-in: what a restore from the copies works on.
    void prepareRestoreHost()
    {
        addDatafiles(2);
        platform::OracleDatabase database = repository();
        database.osAuthentication = true;
        database.logmode = "ARCHIVELOG";
        save(database);
        fs::create_directories(drive() / "oracle/home/bin");
        fs::create_directories(drive() / "oracle/home/dbs");
        for (const char* tool : {"sqlplus", "rman"})
            fs::create_symlink(tools() / tool, drive() / "oracle/home/bin" / tool);
    }
    // The repository as the stand-in left it.
    platform::OracleDatabase repository() const
    {
        platform::OracleDatabase database;
        std::string error;
        EXPECT_TRUE(platform::readOracleDatabase("ORCL", database, error)) << error;
        return database;
    }
    fs::path hostOf(const std::string& windowsPath) const
    {
        std::string path = windowsPath;
        std::replace(path.begin(), path.end(), '\\', '/');
        return root_.path() / "drives" / path.substr(0, 1) / path.substr(3);
    }
    std::string commandFile(const std::string& name) const
    {
        return fileText(drive() / "tal_tmp/rcmd" / ("ORCL" + name));
    }
    // How often the record holds the text.
    size_t recorded(const std::string& text) const
    {
        const std::string all = record();
        size_t count = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++count;
        return count;
    }

    platform::OracleDatabase orcl_;
};

} // namespace oracle_testing

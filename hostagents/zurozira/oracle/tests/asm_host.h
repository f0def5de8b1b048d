#pragma once
// A host with Oracle whose ASM instance (the stand-in's oracle/+ASM.xml) and cluster (oracle/crs.xml) the test
// sets up, reached as the grid account "grid" (recorded in the grid keeper): the disk group DATA mounted with two
// disks, FRA dismounted. The ASM restore scripts, which are not the agent's, are recording fakes the test writes
// where the agent's "/tal" lies.
#include "hostagents/platform/oracle_asm.h"
#include "hostagents/platform/oracle_crs.h"
#include "hostagents/zurozira/oracle/asm_instance.h"
#include "oracle_host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace oracle_testing {

inline bool holdsText(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class AsmHost : public OracleHost {
protected:
    void SetUp() override
    {
        OracleHost::SetUp();
        platform::AsmInstanceState state;
        state.owner = ownLinuxUser();
        platform::AsmDiskgroup data;
        data.name = "DATA";
        data.disks = {disk("/dev/talvoro_c", "DATA_0000"), disk("/dev/talvoro_d", "DATA_0001")};
        platform::AsmDiskgroup fra;
        fra.name = "FRA";
        fra.state = "DISMOUNTED";
        fra.disks = {disk("/dev/sdf1", "FRA_0000")};
        state.diskgroups = {data, fra};
        ASSERT_EQ(platform::writeAsmInstance(platform::AsmInstanceLock(), state), 0);
        useGridAccount(*asm_);
        asm_->clearVersions();
        cluster_.nodes = {"n1"};
        saveCluster();
    }
    void TearDown() override
    {
        asm_->setUser("");
        asm_->setPassword("");
        asm_->clearVersions();
        OracleHost::TearDown();
    }

    static platform::AsmDisk disk(const std::string& path, const std::string& name)
    {
        platform::AsmDisk d;
        d.path = path;
        d.name = name;
        d.osMb = 1024;
        d.headerStatus = "MEMBER";
        d.state = "NORMAL";
        return d;
    }
    fs::path drive() const { return root_.path() / "drives/C"; }
    fs::path asmRestore() const { return drive() / "tal/tal_scripts/asmrestore"; }
    // Each run of a fake script: its name, its number of arguments and each in brackets, then the variables the
    // switch sets.
    std::string runs() const { return fileText(root_.path() / "switch.txt"); }
    void writeSwitchScript(const std::string& name, const std::string& tail)
    {
        fs::create_directories(asmRestore());
        std::ofstream(asmRestore() / name)
            << "#!/bin/sh\n"
               "{ printf '%s %s' \"$(basename \"$0\")\" \"$#\"; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo\n"
               "  echo \"SID=$ORACLE_SID HOME=$ORACLE_HOME NLS=${ORA_NLS10-unset} PATH=${PATH%%/bin:*} "
               "SWITCH=$TAL_MAN_SWITCH OFFSET=${imageLogOffset-unset}\"\n"
               "} >> \"$ZUROZIRA_PLATFORM_ROOT/switch.txt\"\n"
            << tail;
        fs::permissions(asmRestore() / name, fs::perms::owner_all);
    }
    void saveCluster() { ASSERT_EQ(platform::writeCrsState(platform::CrsStateLock(), cluster_), 0); }
    void addDatabaseResource(const std::string& name, std::vector<std::pair<std::string, std::string>> attributes)
    {
        platform::CrsResource resource;
        resource.name = name;
        resource.type = "ora.database.type";
        resource.attributes = std::move(attributes);
        cluster_.resources.push_back(resource);
        saveCluster();
    }
    // An attribute of a resource as the cluster now holds it; "<none>" when there is none.
    static std::string crsAttribute(const std::string& resource, const std::string& name)
    {
        platform::CrsState state;
        std::string error;
        EXPECT_TRUE(platform::readCrsState(state, error)) << error;
        const platform::CrsResource* found = state.resource(resource);
        const std::string* value = found ? found->attribute(name) : nullptr;
        return value ? *value : "<none>";
    }

    ASMInstance* asm_ = ASMInstance::instance();
    platform::CrsState cluster_;
};

} // namespace oracle_testing

#pragma once
// A host with Oracle whose ASM instance (the stand-in's oracle/+ASM.xml) and cluster (oracle/crs.xml) the test
// sets up, reached as the grid account "grid" (recorded in the grid keeper): the disk group DATA mounted with two
// disks, FRA dismounted.
#include "hostagents/platform/oracle_asm.h"
#include "hostagents/platform/oracle_crs.h"
#include "hostagents/zurozira/oracle/asm_instance.h"
#include "oracle_host.h"

#include <gtest/gtest.h>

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
        ASSERT_EQ(platform::writeAsmInstance(state), 0);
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
    void saveCluster() { ASSERT_EQ(platform::writeCrsState(cluster_), 0); }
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

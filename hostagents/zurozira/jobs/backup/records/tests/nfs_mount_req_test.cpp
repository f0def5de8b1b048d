#include "hostagents/zurozira/jobs/backup/records/nfs_mount_req.h"
#include "hostagents/zurozira/jobs/backup/records/smb_mount_req.h"

#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/jobs/backup/records/nas_mount_req.h"

#include <gtest/gtest.h>

namespace {

const char* const kDefaultOptions =
    "ro,soft,intr,proto=tcp,rsize=1048576,wsize=1048576,async,acregmin=3,acregmax=60,acdirmin=30,acdirmax=60";

NasMountReq requestWith(const std::vector<NasMountProp>& props)
{
    NasMountReq request;
    request.setServerName("srv");
    request.setSharePath("/vol/a");
    request.setShareType("nfs");
    request.setUserName("user");
    request.setPassword("protected==");
    request.setMountProps(props);
    return request;
}

} // namespace

TEST(NFSMountReq, OptionStringFromProperties)
{
    struct Case {
        std::vector<NasMountProp> props;
        const char* options;
    } cases[] = {
        {{}, kDefaultOptions},
        {{{"ro", "false"}},
         "rw,soft,intr,proto=tcp,rsize=1048576,wsize=1048576,async,acregmin=3,acregmax=60,acdirmin=30,acdirmax=60"},
        {{{"ro", "TRUE"}},
         "rw,soft,intr,proto=tcp,rsize=1048576,wsize=1048576,async,acregmin=3,acregmax=60,"
         "acdirmin=30,acdirmax=60"},
        {{{"ac", "false"}},
         "ro,soft,noac,intr,proto=tcp,rsize=1048576,wsize=1048576,async,acregmin=3,acregmax=60,"
         "acdirmin=30,acdirmax=60"},
        {{{"timeo", "0"}},
         "ro,soft,intr,proto=tcp,timeo=0,rsize=1048576,wsize=1048576,async,acregmin=3,acregmax=60,"
         "acdirmin=30,acdirmax=60"},
        {{{"timeo", "-5"}}, kDefaultOptions},
        {{{"rsize", "big"}}, kDefaultOptions},
        {{{"rsize", "4096"}, {"rsize", "8192"}},
         "ro,soft,intr,proto=tcp,rsize=8192,wsize=1048576,async,acregmin=3,"
         "acregmax=60,acdirmin=30,acdirmax=60"},
        {{{"hard", "true"},
          {"intr", "false"},
          {"sec", "krb5"},
          {"proto", ""},
          {"port", "2049"},
          {"bg", "true"},
          {"retrans", "5"},
          {"async", "false"},
          {"acregmin", "0"},
          {"acregmax", "0"},
          {"acdirmin", "0"},
          {"acdirmax", "9"},
          {"unknown", "1"}},
         "ro,hard,nointr,sec=krb5,rsize=1048576,wsize=1048576,port=2049,bg,retrans=5,sync,acdirmax=9"},
        {{{"ro", "false"}, {"opaqueoptions", "vers=4.1,hard"}, {"timeo", "3"}}, "vers=4.1,hard"},
    };
    for (const Case& c : cases) {
        NFSMountReq nfs;
        EXPECT_FALSE(nfs.readMountProps(requestWith(c.props)));
        EXPECT_EQ(nfs.getMountOptionsStr(), c.options);
        EXPECT_EQ(nfs.getServerName(), "srv");
        EXPECT_EQ(nfs.getSharePath(), "/vol/a");
    }
}

TEST(NFSMountReq, ReadingStartsFromDefaultsAndLogsOpaqueOptions)
{
    NFSMountReq nfs;
    nfs.readMountProps(requestWith(
        {{"cto", "false"}, {"version", "4"}, {"mountproto", "udp"}, {"timeo", "7"}, {"opaqueoptions", "x=1"}}));
    EXPECT_FALSE(nfs.getCto());
    EXPECT_FALSE(nfs.getCto2());
    EXPECT_EQ(nfs.getVersion(), 4u);
    EXPECT_EQ(nfs.getMountProto(), "udp");
    EXPECT_EQ(nfs.getTimeo(), 7);
    core_testing::LogCapture log;
    EXPECT_EQ(nfs.getMountOptionsStr(), "x=1");
    EXPECT_NE(log.text().find("NFSMountReq::getMountOptionsStr: Opaque options x=1"), std::string::npos) << log.text();

    // A second read forgets what the first one set.
    nfs.readMountProps(requestWith({}));
    EXPECT_TRUE(nfs.getCto());
    EXPECT_EQ(nfs.getVersion(), 3u);
    EXPECT_EQ(nfs.getTimeo(), -1);
    EXPECT_EQ(nfs.getMountOptionsStr(), kDefaultOptions);
}

TEST(SMBMountReq, ReadsPropertiesAndTheAccount)
{
    SMBMountReq smb;
    EXPECT_FALSE(smb.readMountProps(requestWith(
        {{"uid", "1000"}, {"gid", "x"}, {"ro", "false"}, {"brl", "no"}, {"dir_mode", "0755"}, {"fsc", "true"}})));
    EXPECT_EQ(smb.getUid(), 1000);
    EXPECT_EQ(smb.getGid(), 0);
    EXPECT_EQ(smb.getAcTimeo(), -1);
    EXPECT_FALSE(smb.getReadOnly());
    EXPECT_FALSE(smb.getBrl());
    EXPECT_TRUE(smb.getFsc());
    EXPECT_TRUE(smb.getPosixPaths());
    EXPECT_EQ(smb.getDirMode(), "0755");
    EXPECT_EQ(smb.getUserName(), "user");
    EXPECT_EQ(smb.getPassword(), "protected==");
    EXPECT_EQ(smb.getServerName(), "srv");
}

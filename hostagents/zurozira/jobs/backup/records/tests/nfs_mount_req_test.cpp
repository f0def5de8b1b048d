/*
 * Checks how the property list of a NasMountReq becomes NFS and SMB mount options. readMountProps
 * fills a request object and returns true when a value is refused, with getRefusedProp naming the
 * property; getMountOptionsStr then builds the option text from the stored fields. An
 * opaqueoptions property replaces that built text as a whole. Most tests run rows of properties
 * through a fresh object, and others reuse one to show that each read starts from the defaults.
 */
#include "hostagents/zurozira/jobs/backup/records/nfs_mount_req.h"
#include "hostagents/zurozira/jobs/backup/records/smb_mount_req.h"

#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/jobs/backup/records/nas_mount_req.h"

#include <gtest/gtest.h>

namespace {

// What the NFS request gives with no properties at all. Rows whose value is ignored, such as a
// timeo of -5, expect this same text.
const char* const kDefaultOptions =
    "ro,soft,intr,proto=tcp,rsize=1048576,wsize=1048576,async,acregmin=3,acregmax=60,acdirmin=30,acdirmax=60";

NasMountReq requestWith(const std::vector<NasMountProp>& props)
{
    // The account is filled in for both kinds of request. The SMB tests read it back and also
    // check that the password stays out of the option text.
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
    // The whole text is compared, so the order of the words counts too. "TRUE" does not count as
    // true, hence "rw". A timeo of 0 is written, but an acregmin of 0 and an empty proto are left
    // out. Turning ac off adds "noac" without dropping the four attribute cache times. With
    // opaqueoptions present, the ro and timeo beside it have no effect.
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
        // False means that nothing was refused. Values that are merely ignored, such as an rsize
        // of "big" or an unknown name, do not refuse the share.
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
    // The one cto property drives both of these getters.
    EXPECT_FALSE(nfs.getCto());
    EXPECT_FALSE(nfs.getCto2());
    EXPECT_EQ(nfs.getVersion(), 4u);
    EXPECT_EQ(nfs.getMountProto(), "udp");
    EXPECT_EQ(nfs.getTimeo(), 7);
    // The capture starts after the read because the line is logged while the option text is built.
    core_testing::LogCapture log;
    EXPECT_EQ(nfs.getMountOptionsStr(), "x=1");
    EXPECT_NE(log.text().find("NFSMountReq::getMountOptionsStr: Opaque options x=1"), std::string::npos) << log.text();

    // A second read forgets what the first one set.
    nfs.readMountProps(requestWith({}));
    // The empty request brings back cto, version 3 and a timeo of -1, and the opaque text is gone,
    // so the text is built from fields again.
    EXPECT_TRUE(nfs.getCto());
    EXPECT_EQ(nfs.getVersion(), 3u);
    EXPECT_EQ(nfs.getTimeo(), -1);
    EXPECT_EQ(nfs.getMountOptionsStr(), kDefaultOptions);
}

TEST(SMBMountReq, ReadsPropertiesAndTheAccount)
{
    SMBMountReq smb;
    // Covers a good number, a bad one and flags. A gid of "x" reads as 0, while the absent actimeo
    // keeps its -1. "no" turns brl off because it is not "true", and posixpaths, not given here,
    // stays on.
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

TEST(SMBMountReq, OptionStringFromProperties)
{
    // Each word of the built text is followed by a comma, so it ends in one. Opaque options are
    // returned exactly as given, without it.
    const char* const defaults = "ro,soft,perm,nomapchars,serverino,nouser_xattr,posixpaths,";
    struct Case {
        std::vector<NasMountProp> props;
        const char* options;
    } cases[] = {
        {{}, defaults},
        // A uid of 0 is written, a size of 0 is not.
        {{{"hard", "true"}, {"uid", "0"}, {"rsize", "0"}, {"domain", "CORP"}},
         "ro,hard,perm,nomapchars,serverino,nouser_xattr,posixpaths,domain=CORP,uid=0,"},
        // Only "true" sets a flag; a name in another letter case is no property; the last of one name wins.
        {{{"ro", "TRUE"}, {"Hard", "true"}}, "rw,soft,perm,nomapchars,serverino,nouser_xattr,posixpaths,"},
        {{{"hard", "true"}, {"hard", "false"}}, defaults},
        {{{"opaqueoptions", "rw,vers=3"}, {"hard", "true"}, {"domain", "CORP"}}, "rw,vers=3"},
        // Every word in its place.
        {{{"ro", "false"},
          {"forceuid", "true"},
          {"forcegid", "true"},
          {"guest", "true"},
          {"perm", "false"},
          {"mapchars", "true"},
          {"noacl", "true"},
          {"cifsacl", "true"},
          {"ignorecase", "true"},
          {"brl", "false"},
          {"serverino", "false"},
          {"unix", "false"},
          {"user_xattr", "true"},
          {"fsc", "true"},
          {"multiuser", "true"},
          {"posixpaths", "false"},
          {"cache", "none"},
          {"iocharset", "utf8"},
          {"servernetbiosname", "NB"},
          {"ip", "10.0.0.9"},
          {"file_mode", "0644"},
          {"dir_mode", "0755"},
          {"sec", "ntlmssp"},
          {"gid", "7"},
          {"uid", "-1"},
          {"actimeo", "30"},
          {"port", "445"},
          {"wsize", "65536"},
          {"rsize", "4096"}},
         "rw,soft,forcegid,forceuid,guest,noperm,mapchars,noacl,cifsacl,ignorecase,nobrl,noserverino,nounix,"
         "user_xattr,fsc,multiuser,noposixpaths,sec=ntlmssp,dir_mode=0755,file_mode=0644,ip=10.0.0.9,"
         "servernetbiosname=NB,iocharset=utf8,cache=none,rsize=4096,wsize=65536,port=445,actimeo=30,gid=7,"},
    };
    for (const Case& c : cases) {
        SMBMountReq smb;
        EXPECT_FALSE(smb.readMountProps(requestWith(c.props)));
        EXPECT_EQ(smb.getMountOptionsStr(), c.options);
        // The account goes to the mount by itself, never inside the options.
        EXPECT_EQ(smb.getMountOptionsStr().find("protected=="), std::string::npos);
    }
}

// Values that would reach a mount option text as more than the one value they are refuse the share; the refused
// property is the first such one.
TEST(NasMountProps, ValuesThatCannotBeOneOptionRefuseTheShare)
{
    // Each row names the property that each kind of request must refuse, with an empty string for
    // acceptance. The two differ because each checks just the properties it knows: domain is
    // refused by SMB alone, proto by NFS alone. For unsigned fields a minus sign refuses the value
    // even behind a space, as in " -2049", yet "-0" passes because it is still zero. A comma would
    // start a further option, so "krb5,rw" is refused.
    struct Case {
        std::vector<NasMountProp> props;
        const char* nfsRefused;
        const char* smbRefused;
    } cases[] = {
        {{{"rsize", "-1"}}, "rsize", "rsize"},
        {{{"port", " -2049"}}, "port", "port"},
        {{{"wsize", "-0"}}, "", ""},
        // Signed fields take negative numbers: they mean "not set".
        {{{"timeo", "-5"}, {"uid", "-1"}, {"actimeo", "-1"}}, "", ""},
        {{{"acregmin", "-3"}}, "acregmin", ""},
        {{{"sec", "krb5,rw"}}, "sec", "sec"},
        {{{"domain", "CORP,uid=0"}}, "", "domain"},
        {{{"proto", "tcp\n"}}, "proto", ""},
        {{{"cache", "strict\x7f"}}, "", "cache"},
        // The opaque options are a whole option text: only a control character refuses them.
        {{{"opaqueoptions", "rw,vers=3"}}, "", ""},
        {{{"opaqueoptions", "rw\r,vers=3"}}, "opaqueoptions", "opaqueoptions"},
        {{{"sec", "a,b"}, {"rsize", "-1"}}, "sec", "sec"},
        // A property neither request knows is never used, whatever it holds.
        {{{"note", "a,b\n"}}, "", ""},
    };
    for (const Case& c : cases) {
        // Failures are labelled with the first property of the row, so every row needs at least
        // one.
        SCOPED_TRACE(c.props.front().propName + "=" + c.props.front().propValue);
        NFSMountReq nfs;
        // The returned flag must agree with the expected name: a non-empty name means true, an
        // empty one false.
        EXPECT_EQ(*c.nfsRefused != '\0', nfs.readMountProps(requestWith(c.props)));
        EXPECT_EQ(nfs.getRefusedProp(), c.nfsRefused);
        SMBMountReq smb;
        EXPECT_EQ(*c.smbRefused != '\0', smb.readMountProps(requestWith(c.props)));
        EXPECT_EQ(smb.getRefusedProp(), c.smbRefused);
    }
    // A later read starts afresh.
    NFSMountReq nfs;
    // The same object is used twice, so both the returned flag and the refused name must be
    // cleared by the second read.
    ASSERT_TRUE(nfs.readMountProps(requestWith({{"rsize", "-1"}})));
    EXPECT_FALSE(nfs.readMountProps(requestWith({{"rsize", "1"}})));
    EXPECT_EQ(nfs.getRefusedProp(), "");
}

TEST(NasMountProps, NumbersOutOfRangeTakeTheNearestLimit)
{
    SMBMountReq smb;
    // The twenty-digit values lie beyond the 64-bit signed range of about 9.2e18 and stop at its
    // ends instead of wrapping round. Reading "12abc" stops at the first letter and gives 12.
    smb.readMountProps(requestWith({{"uid", "99999999999999999999"}, {"gid", "-99999999999999999999"}, {"actimeo", "12abc"}}));
    EXPECT_EQ(smb.getUid(), INT64_MAX);
    EXPECT_EQ(smb.getGid(), INT64_MIN);
    EXPECT_EQ(smb.getAcTimeo(), 12);
    NFSMountReq nfs;
    nfs.readMountProps(requestWith({{"rsize", "99999999999999999999"}}));
    // Although rsize is unsigned, its upper limit is that of a signed 64-bit number, not
    // UINT64_MAX.
    EXPECT_EQ(nfs.getRsize(), static_cast<uint64_t>(INT64_MAX));
}

TEST(NFSMountReq, OpaqueOptionsAreLoggedWithoutTheirSecrets)
{
    NFSMountReq nfs;
    nfs.readMountProps(requestWith({{"opaqueoptions", "vers=4.1,sec=sys,password=topsecret"}}));
    core_testing::LogCapture log;
    // The returned text must keep the password, since the mount needs it. Only the logged copy is
    // masked, while harmless options such as sec=sys stay readable in the log.
    EXPECT_EQ(nfs.getMountOptionsStr(), "vers=4.1,sec=sys,password=topsecret");
    EXPECT_NE(log.text().find("NFSMountReq::getMountOptionsStr: Opaque options vers=4.1,sec=sys,password=*********"),
              std::string::npos)
        << log.text();
    // Finding the masked line does not rule out a second line with the plain value, so the whole
    // captured log is searched as well.
    EXPECT_EQ(log.text().find("topsecret"), std::string::npos) << log.text();
}

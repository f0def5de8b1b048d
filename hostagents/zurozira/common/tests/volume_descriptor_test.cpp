/*
 * Tests the descriptor that identifies a volume as one line of key=value fields separated by
 * pipes. Most tests start from sample(), turn it into text and back, or change one field and see
 * whether the two still match. The rest feed the parser malformed text, which must name the
 * offending field and leave the target untouched.
 */
#include "hostagents/zurozira/common/volume_descriptor.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// Returns a new descriptor on each call, so tests can change their copy freely. The change cases
// below rely on its values, for example serial 42 against 43, and on it having two partitions.
VolumeDescriptor sample()
{
    VolumeDescriptor d;
    d.volume = "C:\\";
    d.pt = "MBR";
    d.diskId = {0x0a, 0x0b, 0x0c, 0x0d};
    d.fsType = "NTFS";
    d.serial = 42;
    d.label = "System";
    d.part = 1;
    d.partitions = {{2048, 4096}, {8192, 65536}};
    return d;
}

TEST(VolumeDescriptorTest, TextFormHasItsShapeAndRoundTrips)
{
    const std::string text = "volume=C:\\|pt=MBR|diskid=0a0b0c0d|fstype=NTFS|serial=42|label=System|part=1|type=basic|"
                             "part0=2048/4096|part1=8192/65536";
    EXPECT_EQ(sample().toString(), text);
    VolumeDescriptor parsed(text);
    EXPECT_EQ(parsed.toString(), text);
    EXPECT_EQ(parsed.diskId, sample().diskId);
    EXPECT_EQ(parsed.partitions, sample().partitions);

    VolumeDescriptor piped = sample();
    piped.label = "a|b";
    // A pipe inside a value is doubled. This value ends in one, so the text reads
    // fstype=x||y|||serial=42: the parser has to take two pairs of pipes as content and only the
    // fifth as the separator.
    piped.fsType = "x|y|";
    piped.dynamic = true;
    std::string pipedText = piped.toString();
    EXPECT_NE(pipedText.find("|label=a||b|"), std::string::npos);
    EXPECT_NE(pipedText.find("|type=dynamic"), std::string::npos);
    VolumeDescriptor back(pipedText);
    EXPECT_EQ(back.label, "a|b");
    EXPECT_EQ(back.fsType, "x|y|");
    EXPECT_TRUE(back.dynamic);
    EXPECT_EQ(back.toString(), pipedText);

    EXPECT_EQ(escapePipes("|a||b"), "||a||||b");
    // An empty descriptor still writes each fixed field, but no partition entries.
    EXPECT_EQ(VolumeDescriptor().toString(), "volume=|pt=|diskid=|fstype=|serial=0|label=|part=0|type=basic");
}

TEST(VolumeDescriptorTest, PartitionEntriesKeepTextOrderWhateverTheirNumber)
{
    VolumeDescriptor d("part0=1/2|part7=100/200|unknown=5|part3=7/8");
    // The number after "part" does not choose the position: part7 lands at index 1 and part3 at
    // index 2. The unknown key is skipped without failing the parse.
    ASSERT_EQ(d.partitions.size(), 3u);
    EXPECT_EQ(d.partitions[1], std::make_pair(uint64_t{100}, uint64_t{200}));
    EXPECT_EQ(d.partitions[2], std::make_pair(uint64_t{7}, uint64_t{8}));
}

TEST(VolumeDescriptorTest, MatchesComparesIdentityButNotPlaceDiskOrKind)
{
    struct Case {
        const char* what;
        void (*change)(VolumeDescriptor&);
        bool matches;
    } cases[] = {
        {"volume", [](VolumeDescriptor& d) { d.volume = "E:\\"; }, true},
        {"diskId",
         [](VolumeDescriptor& d) {
             d.diskId = {1, 2, 3, 4};
         },
         true},
        {"dynamic", [](VolumeDescriptor& d) { d.dynamic = true; }, true},
        {"pt", [](VolumeDescriptor& d) { d.pt = "GPT"; }, false},
        {"fsType", [](VolumeDescriptor& d) { d.fsType = "ReFS"; }, false},
        {"serial", [](VolumeDescriptor& d) { d.serial = 43; }, false},
        {"label", [](VolumeDescriptor& d) { d.label = "Other"; }, false},
        {"part", [](VolumeDescriptor& d) { d.part = 0; }, false},
        {"one length", [](VolumeDescriptor& d) { d.partitions[1].second = 65537; }, false},
        {"entry count", [](VolumeDescriptor& d) { d.partitions.pop_back(); }, false},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh sample, so exactly one difference decides the result.
        VolumeDescriptor other = sample();
        c.change(other);
        EXPECT_EQ(sample().matches(other), c.matches) << c.what;
    }
}

TEST(VolumeDescriptorTest, MalformedFieldsFailTheParseWithTheirReason)
{
    // The numeric cases include values one past the limit: 4294967296 is 2^32 and
    // 18446744073709551616 is 2^64. Signs, spaces, trailing characters and an empty number are
    // refused too, as is a disk id with an odd number of hex digits.
    struct Case {
        const char* text;
        const char* reason;
    } cases[] = {
        {"serial=abc", "\"serial\""},
        {"serial=4294967296", "\"serial\""},
        {"serial=-1", "\"serial\""},
        {"serial= 5", "\"serial\""},
        {"serial=5x", "\"serial\""},
        {"serial=", "\"serial\""},
        {"part=1.5", "\"part\""},
        {"part0=100", "\"part0\""},
        {"part0=1/2/3", "\"part0\""},
        {"part0=1/x", "\"part0\""},
        {"part0=18446744073709551616/1", "\"part0\""},
        {"partX", "\"partX\""},
        {"diskid=0a0", "\"diskid\""},
        {"diskid=zz", "\"diskid\""},
    };
    for (const auto& c : cases) {
        VolumeDescriptor d = sample();
        std::string error;
        EXPECT_FALSE(d.parse(std::string("volume=X:\\|") + c.text, error)) << c.text;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.text << ": " << error;
        EXPECT_EQ(d.volume, "C:\\") << "a failed parse leaves the descriptor as it was";
        EXPECT_THROW(VolumeDescriptor{c.text}, std::invalid_argument) << c.text;
    }
    std::string error;
    VolumeDescriptor d;
    // The largest values that still fit are accepted, and an empty disk id is valid although an
    // empty serial is not.
    EXPECT_TRUE(d.parse("part0=18446744073709551615/0|serial=4294967295|diskid=", error)) << error;
    EXPECT_EQ(d.partitions[0].first, UINT64_MAX);
    EXPECT_EQ(d.serial, UINT32_MAX);
}

} // namespace

/*
 * Tests how an MFT scanner parses single pieces of NTFS data, with records built in memory instead
 * of a formatted disk. A fixture gives the scanner a fixed geometry, hands it a run of records as
 * its window, and loads and visits them by number. The second fixture adds a small volume with
 * known bytes, so that reads through a run map can be checked down to the cluster. Refusals are
 * checked twice: by the returned value and by the text in the captured log, which has to be
 * cleared between cases that share a test.
 */
#include "hostagents/zurozira/flr/scanfs/mft_scanner.h"

#include "hostagents/platform/byte_order.h"
#include "hostagents/platform/faults.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/flr/scanfs/ntfs_layout.h"
#include "hostagents/zurozira/flr/scanfs/testing/ntfs_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <tuple>

namespace mft_reader_test {

using namespace scanfs_testing;

// A scanner that reads records made in memory: 4 KiB clusters, 1 KiB records.
class MftReaderTest : public ::testing::Test {
protected:
    // The two zeros are the table's start and the volume's size. With both at 0 the geometry is
    // still accepted, so these tests need no volume behind them.
    void SetUp() override { ASSERT_TRUE(scanner_.setGeometry(kTestCluster, kTestRecord, 0, 0)); }
    void TearDown() override { platform::clearFaults(); }

    bool logHolds(const std::string& text) { return log_.text().find(text) != std::string::npos; }

    // The records 0..n-1 held as the scan's window.
    void holdRecords(const std::vector<RecordSpec>& records)
    {
        // The records are laid end to end, so a record's place in the vector is its number. Tests
        // that want record 1 therefore put an empty RecordSpec in front to fill slot 0.
        Bytes window;
        for (const RecordSpec& spec : records) {
            Bytes bytes = recordBytes(spec);
            window.insert(window.end(), bytes.begin(), bytes.end());
        }
        scanner_.holdWindow(window.data(), static_cast<uint32_t>(window.size()), 0);
    }

    // The types an all-instances visit of the record passes, in order; false when the visit failed.
    bool visitedTypes(uint64_t number, const MftScanner::TypeSet& types, std::vector<uint32_t>& seen)
    {
        // The holder is declared in this scope, so it outlives the whole visit and not only the
        // load that receives it.
        MftScanner::RecordHolder holder;
        // A record that cannot be loaded and a visit that fails both come back as false. Tests
        // tell them apart by the logged message.
        uint8_t* record = scanner_.loadFileRecord(ref(number), holder);
        if (record == nullptr)
            return false;
        return scanner_.visitAttributes(ref(number), record, types, [&](const uint8_t* attribute) {
            // An attribute starts with its type code in 4 little-endian bytes, so 0x80 here means
            // a data attribute.
            seen.push_back(static_cast<uint32_t>(platform::loadLe(attribute, 4)));
            return true;
        });
    }

    core_testing::TempPlatformRoot root_{"mftreader"};
    core_testing::LogCapture log_;
    MftScanner scanner_;
};

RecordSpec fileWith(std::vector<Bytes> attributes)
{
    // Only the attributes are set; flags and base reference keep the defaults of RecordSpec. A
    // test that needs an extension record sets the base afterwards.
    RecordSpec spec;
    spec.attributes = std::move(attributes);
    return spec;
}

TEST_F(MftReaderTest, TheUpdateSequenceFixesARecordOnceAndRefusesAMismatch)
{
    // The value is 700 bytes long so that it reaches across the end of the first 512-byte sector.
    // Offset 510 must then show 0xAB again once the record is fixed.
    RecordSpec spec = fileWith({residentAttribute(0x80, Bytes(700, 0xAB), 0)});
    Bytes record = recordBytes(spec);
    // What the sector ends held before they were protected: the value's bytes at 510 and 1022.
    ASSERT_EQ(platform::loadLe(&record[510], 2), kTestSequenceNumber);
    // A 1024-byte record has two sectors, and the last two bytes of each, at 510 and 1022, carry
    // the sequence number while the record is protected.
    ASSERT_EQ(platform::loadLe(&record[1022], 2), kTestSequenceNumber);

    Bytes fixed = record;
    ASSERT_TRUE(scanner_.applyUpdateSequence(fixed.data()));
    EXPECT_EQ(fixed[510], 0xAB);
    EXPECT_EQ(fixed[511], 0xAB);
    EXPECT_EQ(platform::loadLe(&fixed[4], 2), 0u); // applied
    // Bytes 4 and 5 held the offset of the update sequence array. With that offset now 0, a second
    // call must succeed and change nothing; putting the saved bytes back twice would otherwise
    // fail the comparison with the sequence number.
    Bytes again = fixed;
    EXPECT_TRUE(scanner_.applyUpdateSequence(again.data()));
    EXPECT_EQ(again, fixed);

    // Each case overwrites one 16-bit field. Offset 6 counts the array's entries, and 3 are
    // expected: the sequence number and one saved value for each of the two sectors. Offset 4 says
    // where the array starts: 508 plus 3 entries of 2 bytes ends at 514, past the protected bytes
    // at 510.
    struct Case {
        const char* what;
        size_t at;
        uint16_t value;
        const char* message;
    } cases[] = {
        {"a sector end that differs", 1022, 0x4321, "ERROR: Corrupted MFT entry; update sequences do not match"},
        {"an array of 2 entries", 6, 2, "ERROR: Unexpected UpdateSequenceArraySize; found 2 but expected 3"},
        {"an array that runs into the protected bytes", 4, 508, "runs into the protected bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(log_.clear());
        Bytes damaged = record;
        platform::storeLe(&damaged[c.at], c.value, 2);
        // In the first case sector one still matches and only sector two differs. Comparing with
        // this copy proves that both ends are checked before either is written.
        Bytes before = damaged;
        EXPECT_FALSE(scanner_.applyUpdateSequence(damaged.data()));
        EXPECT_TRUE(logHolds(c.message)) << log_.text();
        EXPECT_EQ(damaged, before); // nothing half-fixed
    }
}

using RunFields = std::tuple<uint64_t, uint64_t, uint64_t>; // stream offset, length, volume offset in bytes

std::vector<RunFields> runsOf(const FileDataMap& map)
{
    // Runs are flattened into tuples so that a whole map can be compared in one expectation, in
    // the order in which the map gives them.
    std::vector<RunFields> runs;
    for (const auto& [start, run] : map.runs())
        runs.emplace_back(run.streamOffset, run.length, run.volumeOffset);
    return runs;
}

TEST_F(MftReaderTest, MappingPairsGiveRunsAndMalformedOnesAreRefused)
{
    FileDataMap map;
    // The header byte 0x21 means 1 byte of length and 2 bytes of position. Length 0x18 is 24
    // clusters, and 0x34 0x56 read little-endian is cluster 0x5634.
    Bytes one = nonResidentAttribute(0x80, 0, 0x18 * kTestCluster, {0x21, 0x18, 0x34, 0x56, 0x00}, 0);
    ASSERT_TRUE(scanner_.decodeMappingPairs(one.data(), map));
    EXPECT_EQ(runsOf(map), (std::vector<RunFields>{{0, 0x18 * kTestCluster, 0x5634ull * kTestCluster}}));

    // A second pair whose delta is -0x10 moves back on the volume; a later extent starts at its lowest cluster.
    map.clear();
    // In the second pair 0xF0 is a signed byte, -0x10, counted from the previous run: 0x5634 -
    // 0x10 = 0x5624. Its stream offset follows on from the first run's 0x18 clusters.
    Bytes back = nonResidentAttribute(0x80, 0, 0, {0x21, 0x18, 0x34, 0x56, 0x11, 0x08, 0xF0, 0x00}, 0);
    ASSERT_TRUE(scanner_.decodeMappingPairs(back.data(), map));
    // The extent starts at cluster 0x20 of the stream, just where the first two runs end (0x18 +
    // 8). Its position 7 is counted from 0 again and not from 0x5624, because deltas do not carry
    // over between attributes.
    Bytes later = nonResidentAttribute(0x80, 0x20, 0, {0x11, 0x02, 0x07, 0x00}, 0);
    ASSERT_TRUE(scanner_.decodeMappingPairs(later.data(), map));
    EXPECT_EQ(runsOf(map), (std::vector<RunFields>{{0, 0x18 * kTestCluster, 0x5634ull * kTestCluster},
                                                 {0x18 * kTestCluster, 8 * kTestCluster, 0x5624ull * kTestCluster},
                                                 {0x20 * kTestCluster, 2 * kTestCluster, 7 * kTestCluster}}));

    // The header byte 0x19 asks for a 9-byte length, and 0xFF as a signed length is -1. A header
    // of 0x01 has no position bytes, which is how NTFS writes a hole. A first delta of 0xF0 gives
    // cluster -16. The last case gives cluster 0x7F00000000000000, which fits 64 bits itself but
    // overflows once multiplied by 4096.
    struct Case {
        const char* what;
        Bytes pairs;
        const char* reason;
    } cases[] = {
        {"no end within the attribute", {0x11, 0x01, 0x01, 0x11, 0x01, 0x01, 0x11, 0x01}, "run past the attribute"},
        {"a length field of 9 bytes", {0x19, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0}, "wider than 8 bytes"},
        {"a negative length", {0x11, 0xFF, 0x01, 0x00}, "a run without length"},
        {"a hole", {0x01, 0x05, 0x00}, "a run without a position"},
        {"a position before the volume", {0x11, 0x05, 0xF0, 0x00}, "outside the 64-bit range"},
        {"a position beyond 64 bits", {0x81, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x7F, 0x00}, "outside the 64-bit range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(log_.clear());
        FileDataMap refused;
        // The pairs start 64 bytes into the attribute. Three bytes of pairs give a length of 72,
        // and so do the 8 bytes of the first case, whose third pair is then cut off after its
        // length byte with no room for the closing 0.
        Bytes attribute = nonResidentAttribute(0x80, 0, 0, c.pairs, 0);
        // The attribute ends right after the pairs (it is 8-aligned, and the case "no end" fills it).
        platform::storeLe(&attribute[4], 64 + ((c.pairs.size() + 7) & ~size_t(7)), 4);
        EXPECT_FALSE(scanner_.decodeMappingPairs(attribute.data(), refused));
        EXPECT_TRUE(logHolds(c.reason)) << log_.text();
    }
}

// A volume whose bytes are known: cluster n holds the byte n in every place.
class MftReaderVolumeTest : public MftReaderTest {
protected:
    // This replaces the base class's SetUp and does not call it, so the geometry has to be set
    // here as well.
    void SetUp() override
    {
        // The volume has 64 clusters, so the cluster number fits one byte and a wrong seek shows
        // up as a wrong value in the buffer.
        Bytes partition(64 * kTestCluster);
        for (size_t i = 0; i < partition.size(); ++i)
            partition[i] = static_cast<uint8_t>(i / kTestCluster);
        installVolume(root_.path().string(), partition, L'V');
        ASSERT_TRUE(scanner_.openVolume(L"V:")) << log_.text();
        ASSERT_TRUE(scanner_.setGeometry(kTestCluster, kTestRecord, 0, 0));
    }
};

TEST_F(MftReaderVolumeTest, AReadAcrossTwoRunsTakesTwoSeeksAndReadsEachRunsClusters)
{
    // An insert takes stream offset, length and volume offset. The read of 8192 bytes begins at
    // stream offset 4096, in the second half of the first run, so it gets cluster 11 and then
    // cluster 3, moving backwards on the disk.
    FileDataMap map;
    map.insert(0, 2 * kTestCluster, 10 * kTestCluster);
    map.insert(2 * kTestCluster, 2 * kTestCluster, 3 * kTestCluster);
    Bytes buffer(2 * kTestCluster);
    uint32_t read = 0;
    // A fault on a third seek does not hit: there are two.
    platform::setFault("SetFilePointerEx", 87, 3);
    ASSERT_TRUE(scanner_.readbytes(map, buffer.data(), 2 * kTestCluster, kTestCluster, read)) << log_.text();
    EXPECT_EQ(read, 2 * kTestCluster);
    EXPECT_EQ(buffer[0], 11);
    EXPECT_EQ(buffer[kTestCluster - 1], 11);
    EXPECT_EQ(buffer[kTestCluster], 3);
    EXPECT_EQ(buffer[2 * kTestCluster - 1], 3);

    // Clearing also restarts the count of uses, so the 2 in the next line means the second seek of
    // the read that follows, the one to cluster 3 at byte 12288.
    platform::clearFaults();
    platform::setFault("SetFilePointerEx", 87, 2);
    EXPECT_FALSE(scanner_.readbytes(map, buffer.data(), 2 * kTestCluster, kTestCluster, read));
    EXPECT_TRUE(logHolds("ERROR: Failed to seek to offset 12288. VCN mapping:")) << log_.text();
    EXPECT_TRUE(logHolds("ERROR:   offset 8192, length 8192, disk offset 12288")) << log_.text();
}

TEST_F(MftReaderVolumeTest, ReadsOutsideTheRunsOrTheVolumeFail)
{
    FileDataMap map;
    Bytes buffer(kTestCluster);
    uint32_t read = 0;
    EXPECT_FALSE(scanner_.readbytes(map, buffer.data(), 16, 0, read));
    EXPECT_TRUE(logHolds("ERROR: MftScanner::readbytes: the given FileDataMap is empty")) << log_.text();

    map.insert(0, kTestCluster, 0);
    // The only run covers stream bytes 0 to 4095, while the read asks for 5 * 4096 = 20480.
    EXPECT_FALSE(scanner_.readbytes(map, buffer.data(), 16, 5 * kTestCluster, read));
    EXPECT_TRUE(logHolds("ERROR: Unable to find virtual offset 20480")) << log_.text();

    // A run past the end of the volume: the device gives no bytes there, which ends the read.
    ASSERT_TRUE(log_.clear());
    // The map accepts this run although the volume has only 64 clusters: an insert does not check
    // against the volume, and the failure comes from the read itself at 1000 * 4096 = 4096000.
    map.insert(kTestCluster, kTestCluster, 1000 * kTestCluster);
    EXPECT_FALSE(scanner_.readbytes(map, buffer.data(), 16, kTestCluster, read));
    EXPECT_TRUE(logHolds("ERROR: ReadFile failed at disk offset 4096000 with 16 bytes left to be read: ")) << log_.text();

    // A failing device.
    ASSERT_TRUE(log_.clear());
    platform::setFault("ReadFile", 23);
    EXPECT_FALSE(scanner_.readbytes(map, buffer.data(), 16, 0, read));
    EXPECT_TRUE(logHolds("ERROR: ReadFile failed at disk offset 0 with 16 bytes left to be read: ")) << log_.text();
}

TEST_F(MftReaderTest, AnAttributeListLeadsToTheAttributesInOtherRecords)
{
    RecordSpec base = fileWith(
        {residentAttribute(0x10, standardInformation(1, 2), 0),
         residentAttribute(0x20,
                           [] {
                               Bytes list;
                               // The last argument is the attribute's instance number and has to
                               // equal the number given where the attribute is built. Entry (0x80,
                               // record 2, 4) thus finds the data attribute named "stream", and
                               // (0x80, record 1, 5) finds the unnamed one in the base record.
                               for (Bytes entry : {listEntry(0x10, ref(1), 0), listEntry(0x30, ref(2), 3),
                                                   listEntry(0x80, ref(2), 4), listEntry(0x80, ref(1), 5)}) {
                                   list.insert(list.end(), entry.begin(), entry.end());
                               }
                               return list;
                           }(),
                           1),
         residentAttribute(0x80, Bytes(3, 'x'), 5)});
    RecordSpec extension = fileWith({residentAttribute(0x30, fileNameValue(ref(5), u"name"), 3),
                                     residentAttribute(0x80, Bytes(9, 'y'), 4, u"stream")});
    // An extension record names its base record, which ties record 2 to the file in record 1.
    extension.base = ref(1);
    holdRecords({RecordSpec{0, 0, {}}, base, extension});
    // The list also names the base record's own 0x10 and 0x80, so a visit could meet them both
    // directly and through the list. The expected order holds each of them once.
    std::vector<uint32_t> seen;
    ASSERT_TRUE(visitedTypes(1, {0x10, 0x30, 0x80}, seen)) << log_.text();
    // The standard information before the list, then the list's entries in order.
    EXPECT_EQ(seen, (std::vector<uint32_t>{0x10, 0x30, 0x80, 0x80}));
}

TEST_F(MftReaderTest, AListReachedThroughAListIsRefused)
{
    // Type 0x20 is the attribute list itself. The first case leads to a list in record 2 although
    // only 0x30 is wanted; the second leads from the list in record 1 back to that same list,
    // which would not end if it were followed.
    struct Case {
        const char* what;
        uint64_t segment;
        MftScanner::TypeSet types;
    } cases[] = {
        {"in another record", ref(2), {0x30}},
        {"in its own record, named by itself", ref(1), {0x20, 0x30}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(log_.clear());
        RecordSpec base = fileWith({residentAttribute(0x20, listEntry(0x20, c.segment, 1), 1)});
        RecordSpec other = fileWith({residentAttribute(0x20, listEntry(0x30, ref(1), 1), 1)});
        holdRecords({RecordSpec{0, 0, {}}, base, other});
        std::vector<uint32_t> seen;
        EXPECT_FALSE(visitedTypes(1, c.types, seen));
        EXPECT_TRUE(logHolds("ERROR: Found an AttributeAttributeList in an AttributeAttributeList")) << log_.text();
    }
}

TEST_F(MftReaderTest, MalformedAttributesFailTheVisitWithoutReadingPastTheRecord)
{
    // The attribute is taken by value, so the shared sample below stays intact and each case
    // damages its own copy.
    auto withField = [](Bytes attribute, size_t at, uint64_t value, int width) {
        platform::storeLe(&attribute[at], value, width);
        return attribute;
    };
    const Bytes data = residentAttribute(0x80, Bytes(16, 'd'), 0);
    // The offsets are NTFS fields: 4 is the attribute's length, 8 its form code (0 resident, 1
    // non-resident), 9 the name's length in characters, 16 the resident value's length and 32 the
    // offset of the mapping pairs. A name of 200 characters takes 400 bytes, far more than the
    // sample attribute has. In a list entry the 2-byte length is also at offset 4.
    struct Case {
        const char* what;
        RecordSpec record;
        const char* message;
    } cases[] = {
        {"an attribute of length 0", fileWith({withField(data, 4, 0, 4)}), "ERROR: Malformed AttributeData"},
        {"an attribute longer than its record", fileWith({withField(data, 4, 4096, 4)}),
         "ERROR: Malformed AttributeData"},
        {"a value past its attribute", fileWith({withField(data, 16, 1000, 4)}), "ERROR: Malformed AttributeData"},
        {"a name past its attribute", fileWith({withField(data, 9, 200, 1)}), "ERROR: Malformed AttributeData"},
        {"mapping pairs past their attribute",
         fileWith({withField(nonResidentAttribute(0x80, 0, 10, {0x11, 1, 1, 0}, 0), 32, 900, 2)}),
         "ERROR: Malformed AttributeData"},
        {"a list entry of length 0",
         fileWith({residentAttribute(0x20, withField(listEntry(0x30, ref(2), 0), 4, 0, 2), 0)}),
         "ERROR: Malformed AttributeAttributeList entry at offset 0"},
        {"a list entry longer than the list",
         fileWith({residentAttribute(0x20, withField(listEntry(0x30, ref(2), 0), 4, 64, 2), 0)}),
         "ERROR: Malformed AttributeAttributeList entry at offset 0"},
        {"a list of 4 GiB", fileWith({nonResidentAttribute(0x20, 0, 4ull << 30, {0x11, 1, 1, 0}, 0)}),
         "larger than the 16777216 bytes a scan reads"},
        {"a form code of 7", fileWith({withField(residentAttribute(0x20, Bytes(8), 0), 8, 7, 1)}),
         "ERROR: Unhandled FormCode 7 for an AttributeAttributeList"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(log_.clear());
        holdRecords({RecordSpec{0, 0, {}}, c.record});
        std::vector<uint32_t> seen;
        // The list's type 0x20 is not among the wanted types, and yet a damaged list must fail the
        // visit, since wanted attributes could be named in it.
        EXPECT_FALSE(visitedTypes(1, {0x30, 0x80}, seen));
        EXPECT_TRUE(logHolds(c.message)) << log_.text();
    }

    // A first attribute beyond the record.
    ASSERT_TRUE(log_.clear());
    Bytes record = recordBytes(fileWith({data}));
    // This record goes straight to the visit and not through loadFileRecord, so the test puts the
    // sector ends back itself.
    ASSERT_TRUE(scanner_.applyUpdateSequence(record.data()));
    // Offset 20 holds the position of the first attribute. At 1022 only 2 bytes of the 1024 are
    // left, too few even for a type code.
    platform::storeLe(&record[20], 1022, 2);
    EXPECT_FALSE(scanner_.visitAttributes(ref(1), record.data(), {0x80}, [](const uint8_t*) { return true; }));
    EXPECT_TRUE(logHolds("run past the end of its record")) << log_.text();
}

TEST_F(MftReaderTest, OnlyGeometryThatAddsUpIsTaken)
{
    // A record may be larger than a cluster (1536 over 512) but has to be a multiple of 512 bytes,
    // which rules out 256 and 1000. 131072 is refused as too large. In the last row the table
    // starts exactly where the volume ends, and that already counts as outside.
    struct Case {
        uint32_t cluster;
        uint32_t record;
        uint64_t start;
        uint64_t volume;
        bool taken;
    } cases[] = {
        {4096, 1024, 16384, 1 << 20, true},  {65536, 4096, 0, 0, true},     {512, 1536, 0, 0, true},
        {3000, 1024, 0, 0, false},           {4096, 0, 0, 0, false},        {4096, 256, 0, 0, false},
        {4096, 1000, 0, 0, false},           {4096, 131072, 0, 0, false},   {0, 1024, 0, 0, false},
        {4096, 1024, 1 << 20, 1 << 20, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.cluster) + " " + std::to_string(c.record) + " " + std::to_string(c.start));
        // Each case gets a new scanner, so the 0 expected after a refusal cannot be hidden by a
        // size taken in an earlier case.
        MftScanner scanner;
        EXPECT_EQ(scanner.setGeometry(c.cluster, c.record, c.start, c.volume), c.taken);
        EXPECT_EQ(scanner.bytesPerFileRecord(), c.taken ? c.record : 0u);
    }
}

} // namespace mft_reader_test

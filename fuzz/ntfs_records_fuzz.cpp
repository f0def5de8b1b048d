// The raw MFT reader on records a damaged or hostile volume may hold: the input is a window of up to eight 1 KiB
// file records, as the scan holds it, and every record is fixed and walked with the scan's attribute types, every
// attribute value read and every run list decoded, attribute lists followed into the other records of the window.
// Input: a flags byte (bit 0: lay the update sequence out validly over each record, so that the input gets past
// it), then the records' bytes.
#include "fuzz/fuzz_support.h"
#include "fuzz/quiet_agent_log.h"
#include "hostagents/zurozira/flr/scanfs/mft_scanner.h"

#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kRecord = 1024;
constexpr size_t kMaxRecords = 8;

// Writes a valid update sequence array at offset 48 and moves each sector's last two bytes into it.
void protect(uint8_t* record)
{
    record[4] = 48;
    record[5] = 0;
    record[6] = kRecord / 512 + 1;
    record[7] = 0;
    record[48] = 0x5A;
    record[49] = 0xA5;
    for (uint32_t i = 1; i <= kRecord / 512; ++i) {
        std::memcpy(record + 48 + 2 * i, record + i * 512 - 2, 2);
        std::memcpy(record + i * 512 - 2, record + 48, 2);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    fuzz::quietAgentLog();
    const bool layOut = data[0] & 1;
    const size_t records = std::min((size - 1 + kRecord - 1) / kRecord, kMaxRecords);
    if (records == 0)
        return 0;
    std::vector<uint8_t> window(records * kRecord, 0);
    std::memcpy(window.data(), data + 1, std::min(size - 1, window.size()));
    if (layOut)
        for (size_t r = 0; r < records; ++r)
            protect(window.data() + r * kRecord);

    MftScanner scanner;
    fuzz::require(scanner.setGeometry(4096, kRecord, 0, 0), "the test geometry is taken");
    scanner.holdWindow(window.data(), static_cast<uint32_t>(window.size()), 0);
    MftScanner::RecordHolder holder, values;
    for (size_t r = 0; r < records; ++r) {
        uint8_t* record = scanner.loadFileRecord(r | (uint64_t(1) << 48), holder);
        if (record == nullptr)
            continue;
        fuzz::require(scanner.applyUpdateSequence(record), "a fixed record stays fixed");
        scanner.visitAttributes(r, record, {0x10, 0x30, 0x80, 0xC0}, [&](const uint8_t* attribute) {
            uint64_t length = 0;
            const uint8_t* value = scanner.readAttributeValue(attribute, values, length);
            if (value != nullptr && length > 0) {
                // Every byte of a value handed out is readable.
                volatile uint8_t sum = 0;
                for (uint64_t i = 0; i < length; ++i)
                    sum = sum + value[i];
            }
            if (attribute[8] == 1) {
                FileDataMap runs;
                scanner.decodeMappingPairs(attribute, runs);
            }
            return true;
        });
    }
    return 0;
}

// Lists of quoted disk paths as the restore side hands them to the ASM checks ("'<path>','<path>'"): what is read
// is plain paths only, and the list written back from them (each "'" doubled) reads as the same paths; any plain
// text written as one literal reads back as itself, so no path can end its literal early.
// Input: the list, NUL, one path.
#include "fuzz/fuzz_support.h"
#include "hostagents/zurozira/oracle/asm_sql_text.h"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t position = 0;
    const std::string list = fuzz::nextField(input, position);
    const std::string path = fuzz::nextField(input, position);

    std::vector<std::string> values;
    if (asm_sql::parseLiteralList(list, values)) {
        std::string written;
        for (const std::string& value : values) {
            fuzz::require(asm_sql::isPlainValue(value), "only plain paths are read");
            written += (written.empty() ? "" : ",") + asm_sql::literal(value);
        }
        std::vector<std::string> again;
        fuzz::require(asm_sql::parseLiteralList(written, again) && again == values,
                      "the list written back reads as the same paths");
    }
    if (asm_sql::isPlainValue(path)) {
        std::vector<std::string> one;
        fuzz::require(asm_sql::parseLiteralList(asm_sql::literal(path), one) && one == std::vector<std::string>{path},
                      "a path as a literal reads back as itself");
    }
    return 0;
}

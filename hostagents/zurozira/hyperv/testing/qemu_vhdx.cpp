#include "hostagents/zurozira/hyperv/testing/qemu_vhdx.h"

#include <cstdlib>

namespace hyperv_testing {

namespace {

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string quoted(const std::string& text) { return "'" + text + "'"; }

} // namespace

bool haveQemuTools() { return run("qemu-img --version") && run("qemu-io --version"); }

bool makeQemuVhdx(const std::string& path, uint64_t virtualSize, uint32_t blockSize,
                  const std::vector<std::pair<uint64_t, uint64_t>>& writes)
{
    if (!run("qemu-img create -q -f vhdx -o subformat=dynamic,block_size=" + std::to_string(blockSize) + " " +
             quoted(path) + " " + std::to_string(virtualSize)))
        return false;
    if (writes.empty())
        return true;
    std::string command = "qemu-io -f vhdx";
    for (const auto& [offset, length] : writes)
        command += " -c 'write -P 0x5a " + std::to_string(offset) + " " + std::to_string(length) + "'";
    return run(command + " " + quoted(path));
}

} // namespace hyperv_testing

/*
 * Makes and inspects disk images by running qemu-img and qemu-io through the shell. The helpers
 * that need only a yes or no pass a command line to run, which reduces it to whether the exit
 * status was 0; qemuVirtualSize needs the tool's output and reads it through a pipe.
 * writeChangeList runs no tool and writes a text file beside the disk.
 */
#include "hostagents/zurozira/hyperv/testing/qemu_vhdx.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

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
    // Each range becomes its own -c option, all carried out by one qemu-io process: offset 0 with
    // length 65536 adds -c 'write -P 0x5a 0 65536'.
    for (const auto& [offset, length] : writes)
        command += " -c 'write -P 0x5a " + std::to_string(offset) + " " + std::to_string(length) + "'";
    return run(command + " " + quoted(path));
}

bool makeQemuImage(const std::string& path, const std::string& format, uint64_t size)
{
    return run("qemu-img create -q -f " + format + " " + quoted(path) + " " + std::to_string(size));
}

bool qemuVirtualSize(const std::string& path, uint64_t& size)
{
    FILE* pipe = ::popen(("qemu-img info --output=json " + quoted(path) + " 2>/dev/null").c_str(), "r");
    if (!pipe)
        return false;
    std::string text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        text.append(buffer, n);
    // The exit status is known only once the pipe is closed, so the output is collected first and
    // dropped if the tool failed.
    if (::pclose(pipe) != 0)
        return false;
    const std::string key = "\"virtual-size\":";
    const size_t at = text.find(key);
    if (at == std::string::npos)
        return false;
    // Given "virtual-size": 1048576, strtoull skips the space and stops at the comma. The caller's
    // size is written only here, so a failure leaves it untouched.
    size = std::strtoull(text.c_str() + at + key.size(), nullptr, 10);
    return true;
}

bool qemuWritePattern(const std::string& path, uint64_t offset, uint64_t length, uint8_t pattern)
{
    // to_string promotes the uint8_t to int, so 0x5a is passed as 90 and not as a character.
    return run("qemu-io -f vhdx -c 'write -P " + std::to_string(pattern) + " " + std::to_string(offset) + " " +
               std::to_string(length) + "' " + quoted(path));
}

bool qemuConvertToRaw(const std::string& path, const std::string& rawPath)
{
    return run("qemu-img convert -f vhdx -O raw " + quoted(path) + " " + quoted(rawPath));
}

bool qemuCheckClean(const std::string& path) { return run("qemu-img check -q -f vhdx " + quoted(path)); }

bool qemuCompare(const std::string& first, const std::string& firstFormat, const std::string& second,
                 const std::string& secondFormat)
{
    // qemu-img compare exits with 1 for differing content and with higher codes for errors, so
    // false covers both.
    return run("qemu-img compare -q -f " + firstFormat + " -F " + secondFormat + " " + quoted(first) + " " +
               quoted(second));
}

void writeChangeList(const std::string& diskPath, const std::vector<std::string>& ids,
                     const std::vector<std::pair<uint64_t, uint64_t>>& ranges)
{
    // Opening truncates the file, so a second call for the same disk replaces its list.
    std::ofstream out(diskPath + ".changes");
    for (const std::string& id : ids)
        out << "id=" << id << "\n";
    for (const auto& [offset, length] : ranges)
        out << offset << " " << length << "\n";
}

} // namespace hyperv_testing

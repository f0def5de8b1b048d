// Writes and removes named streams through the layer's own calls, as a Windows user would with "<file>:<name>"
// paths, for the whole-program tests (tests/integration) of what the agent makes of them. On the Windows paths of the
// platform root (ZUROZIRA_PLATFORM_ROOT):
//   zur-named-stream write <file>:<name>    the stream becomes standard input's bytes (CREATE_ALWAYS, WriteFile)
//   zur-named-stream delete <file>:<name>   DeleteFile of the stream
// Exit 0 on success; 2, with the system error of the call that failed on standard error, on failure.
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/wide_text.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

namespace {

int failed(const char* call)
{
    std::fprintf(stderr, "%s failed: %u\n", call, platform::getLastError());
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: zur-named-stream write|delete <file>:<name>\n");
        return 1;
    }
    const std::wstring path = platform::fromUtf8(argv[2]);
    if (std::strcmp(argv[1], "delete") == 0)
        return platform::deleteFileW(path) ? 0 : failed("DeleteFile");
    if (std::strcmp(argv[1], "write") != 0) {
        std::fprintf(stderr, "unknown command %s\n", argv[1]);
        return 1;
    }
    std::string bytes((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    platform::HANDLE stream =
        platform::createFileW(path, platform::GENERIC_READ | platform::GENERIC_WRITE, 0, platform::CREATE_ALWAYS, 0);
    if (stream == platform::INVALID_HANDLE_VALUE)
        return failed("CreateFile");
    uint32_t written = 0;
    if (!bytes.empty() && !platform::writeFile(stream, bytes.data(), static_cast<uint32_t>(bytes.size()), &written)) {
        const int code = failed("WriteFile");
        platform::closeHandle(stream);
        return code;
    }
    return platform::closeHandle(stream) ? 0 : failed("CloseHandle");
}

/*
 * Puts a script into a private temporary file, has diskpart execute it and collects the outcome in
 * one result struct. That struct starts out as a failure and is filled in step by step, so an
 * early return hands back exactly the stage reached.
 */
#include "hostagents/zurozira/disk/diskpart_script.h"

#include "hostagents/platform/file_io.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/private_temp_file.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/child_process_runner.h"
#include "hostagents/zurozira/core/installation_paths.h"

namespace {

constexpr int kDiskPartSeconds = 300;

} // namespace

DiskPartRun runDiskPartScript(const std::string& script)
{
    DiskPartRun run;
    const std::string folder = InstallationPaths::instance()->tmpDataPath("diskpart");
    std::wstring path;
    platform::HANDLE file = platform::createPrivateTempFile(platform::fromUtf8(folder), L"", path);
    if (file == platform::INVALID_HANDLE_VALUE) {
        run.path = folder;
        return run;
    }
    run.path = platform::toUtf8(path);
    uint32_t written = 0;
    // A short write counts as a failure: with 100 of 120 bytes on disk, diskpart would carry out a
    // truncated script.
    bool whole = platform::writeFile(file, script.data(), static_cast<uint32_t>(script.size()), &written) &&
                 written == script.size();
    // closeHandle stands first so that short-circuiting cannot skip it after a failed write.
    if (!platform::closeHandle(file) || !whole) {
        platform::deleteFileW(path);
        return run;
    }
    run.written = true;
    ChildProcessRunner diskpart(ChildArgumentVector{{"diskpart", "/s", run.path}});
    int status = diskpart.run(kDiskPartSeconds);
    run.exitCode = status == ChildProcessRunner::kExited ? diskpart.exitCode : -1;
    run.succeeded = status == ChildProcessRunner::kExited && diskpart.exitCode == 0;
    run.output = diskpart.output;
    platform::deleteFileW(path);
    return run;
}

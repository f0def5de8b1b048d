#pragma once
// Checks, with retries, that the folder at a path can be listed: the copy engine checks the folders it works on,
// the log backup each staging volume right after mounting it.
#include <string>

class DiskAccessChecker {
public:
    // `path` is narrow text in the ANSI code page.
    explicit DiskAccessChecker(std::string path) : path_(std::move(path)) {}
    virtual ~DiskAccessChecker() = default;

    // True as soon as one of three attempts lists the folder. Each failed attempt is logged and followed by a
    // 5-second pause on the platform clock; after the third, false with the thread's last error set to the
    // failure's code.
    virtual bool check();

private:
    std::string path_;
};

#pragma once
// Ownership taken for the length of one File::open: the file's owner and DACL are saved, the caller becomes the
// owner with full access, and the saved owner and DACL are put back when the guard goes.
#include <cstdint>
#include <string>
#include <vector>

class SecurityResetGuard {
public:
    SecurityResetGuard() = default;
    ~SecurityResetGuard();
    SecurityResetGuard(const SecurityResetGuard&) = delete;
    SecurityResetGuard& operator=(const SecurityResetGuard&) = delete;

    // Saves the path's owner and DACL and gives the file to the caller with full access; false with the system's
    // last error when either step fails (nothing is saved when the first one does).
    bool setDefaultSecurityDescriptor(const std::wstring& path);
    // Whether ownership was asked for in this open.
    bool used() const { return !path_.empty(); }

private:
    // Puts the saved owner and DACL back; a failure is logged.
    void restore();

    std::wstring path_;
    std::vector<uint8_t> saved_;
    const uint8_t* savedOwnerAndDacl_ = nullptr;
};

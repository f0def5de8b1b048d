#pragma once
// A fresh platform root for the engine's tests: drive C: with a "data" folder, C: recorded as a volume, the
// registry keys the platform set-up reads, and no faults set.
#include <gtest/gtest.h>

#include <string>

class VelmorPlatformRoot : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Linux path of a Windows path below C:\data (name given with "\" separators).
    std::string hostFile(const std::string& name) const;
    // Creates C:\data\<name> with the given content; its Windows path.
    std::wstring makeFile(const std::string& name, const std::string& content);

    std::string root_;
    static constexpr const wchar_t* kVolumeGuidPath = L"\\\\?\\Volume{5a1c0c5e-0000-4000-8000-00000000000c}\\";
};

#pragma once
// A fresh platform root for one test, named after the test so that test programs running side by side never share
// one; removed, and the variable unset, when the object goes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace core_testing {

class TempPlatformRoot {
public:
    // `tag` tells whose root it is when one is left behind.
    explicit TempPlatformRoot(const std::string& tag) : path_(std::filesystem::temp_directory_path() / folderName(tag))
    {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
        ::setenv("ZUROZIRA_PLATFORM_ROOT", path_.c_str(), 1);
    }
    ~TempPlatformRoot()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
        ::unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }
    TempPlatformRoot(const TempPlatformRoot&) = delete;
    TempPlatformRoot& operator=(const TempPlatformRoot&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    // One folder, never nested: a parameterised test's name holds a "/" ("Name/0"), which would leave the outer
    // folder behind.
    static std::string folderName(const std::string& tag)
    {
        std::string name = "zur-" + tag + "-" + std::to_string(::getpid()) + "-" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name) {
            if (c == '/')
                c = '_';
        }
        return name;
    }

    std::filesystem::path path_;
};

} // namespace core_testing

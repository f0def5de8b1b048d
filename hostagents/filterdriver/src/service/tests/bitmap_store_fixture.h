#pragma once
// Bitmaps of a few files of one volume, made as the service makes them, on a test clock; the store's log lines
// gathered for the test to read.
#include "hostagents/filterdriver/src/service/bitmap_store.h"
#include "hostagents/filterdriver/src/service/tests/ebr_test_root.h"
#include "hostagents/platform/testing/fake_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <type_traits>
#include <vector>
#include <sys/stat.h>

namespace ebr_testing {

inline const GUID kStoreVolume{0x0a0b0c0d, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0x00}};
inline const std::string kStoreVolumeText = "0a0b0c0d-1111-2222-3344-556677889900";
inline constexpr uint64_t kStoreFile = 0xabc;
inline constexpr uint64_t kOtherFile = 0xdef;

// The numbers of the set bits of a bitmap file.
inline std::set<uint32_t> setBits(const std::string& file)
{
    std::set<uint32_t> bits;
    for (size_t i = 512; i < file.size(); ++i)
        for (uint32_t bit = 0; bit < 8; ++bit)
            if (static_cast<uint8_t>(file[i]) >> bit & 1)
                bits.insert(static_cast<uint32_t>((i - 512) * 8 + bit));
    return bits;
}

inline std::set<uint32_t> bitRange(uint32_t first, uint32_t last)
{
    std::set<uint32_t> bits;
    for (uint32_t bit = first; bit <= last; ++bit)
        bits.insert(bit);
    return bits;
}

// One piece pushed through a copy's pipe; the end shows as an empty piece.
struct Pieces {
    std::vector<std::string> pieces;
    ebr::BitmapPipe pipe()
    {
        return {[this](const uint8_t* bytes, uint32_t count) {
                    pieces.emplace_back(reinterpret_cast<const char*>(bytes), count);
                },
                [this] { pieces.emplace_back(); }};
    }
    std::string joined() const
    {
        std::string all;
        for (const std::string& piece : pieces)
            all += piece;
        return all;
    }
};

class BitmapStoreTest : public EbrTestRoot {
protected:
    void TearDown() override
    {
        ::testing::internal::CaptureStdout();
        ebr::ShutdownBitmapManager();
        ::testing::internal::GetCapturedStdout();
        EbrTestRoot::TearDown();
    }

    // A new bitmap of the file (a 1,000,000-byte file in 4096-byte blocks by default); its BitmapId.
    uint64_t create(uint64_t fileId = kStoreFile, uint32_t bitmapSize = 31, uint32_t blockSize = 4096)
    {
        clock_.advance(std::chrono::milliseconds(1)); // a name of its own
        uint64_t id = 0;
        ::testing::internal::CaptureStdout();
        const bool created = ebr::CreateNewBitmap(kStoreVolume, fileId, bitmapSize, blockSize, 1000000, &id);
        log_ += ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(created) << log_;
        return id;
    }
    std::shared_ptr<ebr::BitmapData> dataOf(uint64_t bitmapId, uint64_t fileId = kStoreFile)
    {
        for (auto& data : ebr::BitmapsOfFile(kStoreVolume, fileId))
            if (data->BitmapId == bitmapId)
                return data;
        return nullptr;
    }
    std::filesystem::path fileOf(uint64_t bitmapId, uint64_t fileId = kStoreFile)
    {
        auto data = dataOf(bitmapId, fileId);
        return data ? hostOf(data->Path) : std::filesystem::path();
    }
    std::filesystem::path fileFolder(uint64_t fileId) const
    {
        char name[17];
        std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(fileId));
        return install() / "cbt" / kStoreVolumeText / name;
    }
    static uint64_t inodeOf(const std::filesystem::path& path)
    {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_ino;
    }
    // Runs a store call with its log lines going to log_; its result, if any.
    template <typename Call>
    auto logged(Call call)
    {
        ::testing::internal::CaptureStdout();
        if constexpr (std::is_void_v<decltype(call())>) {
            call();
            log_ += ::testing::internal::GetCapturedStdout();
        } else {
            auto result = call();
            log_ += ::testing::internal::GetCapturedStdout();
            return result;
        }
    }

    platform::testing::FakeClock clock_;
    std::string log_;
};

} // namespace ebr_testing

/*
 * Tests an event that stays set until it is reset, and a folder watch that waits for a change or
 * for such an event, whichever comes first. After a change is reported, rearm() makes the watch
 * ready for the next one. A wait of 0 only polls, and -1 waits without limit.
 */
#include "hostagents/platform/change_notification.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {
namespace {

TEST(ManualResetEvent, StaysSetUntilReset)
{
    ManualResetEvent event;
    EXPECT_FALSE(event.isSet());
    EXPECT_FALSE(event.wait(0));
    event.set();
    event.set();
    EXPECT_TRUE(event.wait(0));
    // The wait before did not use up the event, so even an unlimited wait returns at once. One
    // reset undoes both calls of set().
    EXPECT_TRUE(event.wait(-1));
    event.reset();
    EXPECT_FALSE(event.isSet());
}

TEST(DirectoryChangeNotification, ReportsChangesOfTheFolderOnly)
{
    fs::path folder = fs::temp_directory_path() / ("zur-notify-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder / "sub");
    ManualResetEvent stop;
    DirectoryChangeNotification notification;
    ASSERT_TRUE(notification.open(folder.string()));
    EXPECT_EQ(notification.wait(&stop, 0), DirectoryChangeNotification::WaitResult::Timeout);

    std::ofstream(folder / "connector.conf") << "Port=1\n";
    EXPECT_EQ(notification.wait(&stop, 10000), DirectoryChangeNotification::WaitResult::Notified);
    ASSERT_TRUE(notification.rearm());
    // Creating and writing the file may count as several changes; after rearm() none of them may
    // be reported again.
    EXPECT_EQ(notification.wait(&stop, 0), DirectoryChangeNotification::WaitResult::Timeout);

    // Inside a sub-folder: not this folder's change.
    std::ofstream(folder / "sub" / "other.conf") << "x";
    EXPECT_EQ(notification.wait(&stop, 0), DirectoryChangeNotification::WaitResult::Timeout);

    stop.set();
    EXPECT_EQ(notification.wait(&stop, -1), DirectoryChangeNotification::WaitResult::Event);
    notification.close();
    EXPECT_FALSE(notification.isOpen());
    EXPECT_FALSE(notification.open((folder / "missing").string()));
    fs::remove_all(folder);
}

} // namespace
} // namespace platform

#include "hostagents/velmor/src/shutdown_exception.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ShutdownException, WhatIsBuiltOnceAndKept)
{
    ShutdownException e(27);
    EXPECT_EQ(e.exitCode(), 27);
    const char* first = e.what();
    EXPECT_STREQ(first, "Shutdown with exit code 27");
    EXPECT_EQ(e.what(), first) << "the same cached text on every call";
    ShutdownException copy = e;
    EXPECT_STREQ(copy.what(), "Shutdown with exit code 27");
    try {
        throw ShutdownException(46);
    } catch (const std::exception& caught) {
        EXPECT_STREQ(caught.what(), "Shutdown with exit code 46");
    }
}

} // namespace

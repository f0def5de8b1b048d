#include "hostagents/zurozira/common/stack_trace.h"

#include "hostagents/platform/faults.h"

#include <gtest/gtest.h>

// Outside an anonymous namespace: names come from the dynamic symbol table, which holds only external symbols.

// The capture skips itself and its caller (an exception being built), as this helper stands for.
__attribute__((noinline)) std::vector<std::string> captureFromHelper()
{
    std::vector<std::string> lines = getStackTrace();
    asm volatile("" ::: "memory"); // keeps the call from becoming a tail call
    return lines;
}

TEST(StackTraceTest, NamesTheTestFunctionFirst)
{
    std::vector<std::string> lines = captureFromHelper();
    ASSERT_FALSE(lines.empty());
    EXPECT_LE(lines.size(), 16u);
    EXPECT_NE(lines[0].find("StackTraceTest_NamesTheTestFunctionFirst_Test::TestBody"), std::string::npos) << lines[0];
    for (const auto& line : lines)
        EXPECT_EQ(line.find("captureFromHelper"), std::string::npos) << line;
    EXPECT_NE(getExecutableFolder(), L"");
}

TEST(StackTraceTest, NoSymbolHandlerGivesNoLines)
{
    platform::setFault("SymInitialize", 5);
    EXPECT_TRUE(captureFromHelper().empty());
    platform::clearFaults();
}

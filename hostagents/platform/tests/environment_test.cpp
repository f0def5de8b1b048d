#include "hostagents/platform/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace platform {
namespace {

TEST(Environment, SetEmptyAndUnsetAreToldApart)
{
    setenv("ZUR_ENVIRONMENT_TEST", "value", 1);
    EXPECT_EQ(environmentVariable("ZUR_ENVIRONMENT_TEST"), std::optional<std::string>("value"));
    setenv("ZUR_ENVIRONMENT_TEST", "", 1);
    EXPECT_EQ(environmentVariable("ZUR_ENVIRONMENT_TEST"), std::optional<std::string>(""));
    unsetenv("ZUR_ENVIRONMENT_TEST");
    EXPECT_EQ(environmentVariable("ZUR_ENVIRONMENT_TEST"), std::nullopt);
}

} // namespace
} // namespace platform

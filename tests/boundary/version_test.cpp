// SPDX-License-Identifier: MIT
// The plug-in's release as a host reads it: one exported function, callable at any time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/capture.h"
#include "support/plugin.h"

using ::testing::MatchesRegex;

namespace {

TEST(PluginVersion, IsTheReleaseThisPlugInWasBuiltAs) {
    Plugin plugin;
    auto version = reinterpret_cast<DidoVersionFn>(plugin.symbol("DigitalInputOutput_Version"));
    ASSERT_NE(version, nullptr);
    EXPECT_STREQ(version(), DIDO_EXPECTED_VERSION);
    EXPECT_THAT(version(), MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+"));
}

TEST(PluginVersion, IsOneStaticStringThatPrintsNothingAndNeedsNoDriver) {
    Plugin plugin;
    auto version = reinterpret_cast<DidoVersionFn>(plugin.symbol("DigitalInputOutput_Version"));
    ASSERT_NE(version, nullptr);
    FdCapture out;
    const char* first = version();
    EXPECT_EQ(version(), first) << "a host may keep the pointer";
    EXPECT_EQ(out.text(), "");
}

}  // namespace

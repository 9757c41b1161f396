/*
 * Checks both sources of a team identifier: the platform's own, which reports none whether or not
 * the path exists, and a fixed one.
 */
#include <gtest/gtest.h>

#include "platform/code_signing/code_signing.hpp"

namespace zuq::platform {
namespace {

TEST(CodeSigning, this_platform_reports_no_team_for_any_application) {
    EXPECT_EQ(systemCodeSigning().teamIdentifier("/usr/bin"), std::nullopt);
    EXPECT_EQ(systemCodeSigning().teamIdentifier("/no/such/App.app"), std::nullopt);
}

TEST(CodeSigning, an_injected_team_is_reported_for_every_application) {
    const FixedCodeSigning signing("TEAM123456");
    // Called through the base class to exercise the virtual interface.
    const CodeSigning& layer = signing;
    EXPECT_EQ(layer.teamIdentifier("/any/App.app"), "TEAM123456");
}

}  // namespace
}  // namespace zuq::platform

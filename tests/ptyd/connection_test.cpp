/*
 * Checks how Connection::with_owners reads the "owners" array from a request's JSON parameters.
 * Elements that are not strings are skipped, and parameters of an unexpected shape give an empty
 * set instead of an error.
 */
#include "ptyd/daemon/connection.hpp"

#include <gtest/gtest.h>

namespace zuq_ptyd::serve {
namespace {

using zuq_proto::Value;

struct OwnersCase {
    const char* name;
    Value params;
    // A std::set, so repeats collapse and order goes by bytes: "Z" (0x5A), "a" (0x61), then "é"
    // (0xC3 0xA9).
    std::set<std::string> owners;
    friend void PrintTo(const OwnersCase& c, std::ostream* os) { *os << c.name; }
};

class WithOwners : public ::testing::TestWithParam<OwnersCase> {};

TEST_P(WithOwners, keeps_the_sorted_distinct_strings_of_owners) {
    const auto& c = GetParam();
    const Connection connection = Connection::with_owners(c.params);
    EXPECT_EQ(connection.owners, c.owners);
    // Naming owners must not mark a session as opened by this connection.
    EXPECT_TRUE(connection.opened.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Params, WithOwners,
    ::testing::Values(
        OwnersCase{"mixed_elements", Value::parse(R"({"owners": ["b", 1, "a", "b", null]})"), {"a", "b"}},
        OwnersCase{"byte_order", Value::parse(R"({"owners": ["\u00e9", "Z", "a"]})"), {"Z", "a", "\xC3\xA9"}},
        OwnersCase{"owners_not_array", Value::parse(R"({"owners": "a"})"), {}},
        OwnersCase{"array_params", Value::parse(R"([["a"]])"), {}},
        OwnersCase{"no_params", Value(nullptr), {}},
        OwnersCase{"other_keys_only", Value::parse(R"({"owner": ["a"]})"), {}},
        OwnersCase{"empty_array", Value::parse(R"({"owners": []})"), {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zuq_ptyd::serve

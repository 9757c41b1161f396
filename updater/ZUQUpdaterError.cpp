/*
 * Builds the description of an error once, when the error is made, by visiting its case and
 * joining fixed text with the carried values. Later reads hand out the stored string, so what()
 * can be noexcept.
 */
#include "updater/ZUQUpdaterError.hpp"

#include <string_view>

#include "updater/framework/names.hpp"

namespace zuq::updater {
namespace {

using update_framework::kPublicEDKeyKey;

// Merges several lambdas into one visitor whose call operators overload on the case type.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string joined(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view p : parts) {
        out.append(p);
    }
    return out;
}

// Has no catch-all lambda, so a case added to the variant without its text here does not compile.
std::string describe(const ZUQUpdaterError::Case& value) {
    using E = ZUQUpdaterError;
    return std::visit(
        Overloaded{
            [](const E::InsecureFeedURL& e) {
                return joined({"appcast は HTTPS だけで取得します: ", e.url});
            },
            [](const E::InvalidFeedURL& e) {
                return joined({"appcast の URL が不正です: ", e.url});
            },
            [](const E::TeamIdentifierMismatch& e) {
                // The conditional makes a temporary string, which lives until joined has copied
                // it.
                return joined({"配布元が違います: ", e.actual ? *e.actual : "署名なし", " (期待 ",
                               e.expected, ")"});
            },
            [](const E::VersionBelowMinimumSafe& e) {
                return joined(
                    {e.candidate, " は minimumSafeVersion ", e.minimum, " 未満のため適用しません"});
            },
            [](const E::AppcastUnavailable& e) {
                return joined({"更新を確認できません: ", e.text});
            },
            [](const E::MissingPublicEDKey&) {
                return joined({kPublicEDKeyKey, " がありません"});
            },
            [](const E::InvalidPublicEDKey&) {
                return joined({kPublicEDKeyKey, " が EdDSA の公開鍵ではありません"});
            },
        },
        value);
}

}  // namespace

// Describes value_, not the moved-from parameter; this relies on value_ being declared before
// description_.
ZUQUpdaterError::ZUQUpdaterError(Case value)
    : value_(std::move(value)), description_(describe(value_)) {}

}  // namespace zuq::updater

/*
 * Hands out one shared instance, built without a team on first use.
 */
#include "platform/code_signing/code_signing.hpp"

namespace zuq::platform {

const CodeSigning& systemCodeSigning() {
    static const FixedCodeSigning unsigned_platform{std::nullopt};
    return unsigned_platform;
}

}  // namespace zuq::platform

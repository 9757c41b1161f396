// Feeds arbitrary bytes to the tokenizer built from the test fixture. Encoding must never crash
// or hang, and decoding the ids must give back the normalized input, with bytes that are not
// UTF-8 repaired.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.hpp"
#include "platform/tokenizer/nfc.hpp"
#include "platform/tokenizer/tokenizer.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tokenizer_fixture.hpp"

namespace {

const zuq::tokenizer::PretrainedTokenizer& tokenizer() {
    static const auto built = [] {
        zuq::test::TempDir dir;
        zuq::test::TokenizerFixture().write(dir.path());
        auto loaded = zuq::tokenizer::PretrainedTokenizer::fromFolder(
            dir.path(), zuq::hub::sharedDefault(), true);
        if (!loaded) {
            std::abort();
        }
        return *loaded;
    }();
    return *built;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zuq::tokenizer;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto ids = tokenizer().encode(text, false);
    if (tokenizer().decode(ids, false) != zuq::base::utf8::repaired(nfc(text))) {
        std::abort();
    }
    return 0;
}

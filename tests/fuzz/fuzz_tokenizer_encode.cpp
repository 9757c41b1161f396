// Feeds arbitrary bytes to the tokenizer built from the test fixture. Encoding must never crash
// or hang, and decoding the ids must give back the input with its added tokens as they were and
// the text between them normalized on its own, with bytes that are not UTF-8 repaired.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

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

// The fixture's added tokens, which the tokenizer splits out before it normalizes.
const std::vector<std::string>& addedTokens() {
    static const auto list = [] {
        const zuq::test::TokenizerFixture fixture;
        std::vector<std::string> contents;
        for (const auto& token : fixture.tokenizer["added_tokens"]) {
            contents.push_back(token["content"].get<std::string>());
        }
        return contents;
    }();
    return list;
}

// What decoding the ids must give: at each place the longest added token is taken as it is, and
// each stretch between them is normalized on its own (a combining mark after "<|im" does not
// compose with its "m").
std::string expected(std::string_view text) {
    using zuq::base::utf8::repaired;
    using zuq::tokenizer::nfc;
    std::string out;
    std::size_t segment = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t longest = 0;
        for (const std::string& token : addedTokens()) {
            if (token.size() > longest && text.substr(at).starts_with(token)) {
                longest = token.size();
            }
        }
        if (longest == 0) {
            ++at;
            continue;
        }
        out += repaired(nfc(text.substr(segment, at - segment)));
        out += text.substr(at, longest);
        at += longest;
        segment = at;
    }
    out += repaired(nfc(text.substr(segment)));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zuq::tokenizer;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto ids = tokenizer().encode(text, false);
    if (tokenizer().decode(ids, false) != expected(text)) {
        std::abort();
    }
    return 0;
}

// This platform's runtime: loading checks the model folder and reports what is wrong with it;
// generating reports that the platform cannot run the model.

#include "platform/model_runtime/default_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>

#include "tests/ai/model_folder.hpp"
#include "tests/support/peak_memory.hpp"
#include "tests/support/temp_dir.hpp"

namespace zuq::test {
namespace {

using model_runtime::Error;

// A tokenizer loader that counts its calls and fails when told to.
class CountingLoader final : public model_runtime::TokenizerLoader {
  public:
    // While this is set, load returns a copy of it; while empty, load succeeds.
    std::optional<Error> failure;
    // The counter and the folder below are mutable because load is const and still has to record
    // its call.
    mutable std::atomic<int> calls{0};
    mutable std::filesystem::path folder;

    std::expected<std::shared_ptr<const model_runtime::Tokenizer>, Error> load(
        const std::filesystem::path& from) const override {
        ++calls;
        folder = from;
        if (failure) {
            return std::unexpected(*failure);
        }
        // Success carries a null tokenizer. The tests that expect a container therefore also need
        // loadContainer to accept one.
        return std::shared_ptr<const model_runtime::Tokenizer>();
    }
};

// Googletest builds a new fixture for each test, so damage to the folder and the loader's count
// never carry over to the next one.
class DefaultRuntimeTest : public ::testing::Test {
  protected:
    // The weights are 1,048,576 bytes and the tensor ends at the last one. The weights_cut_short
    // case relies on that: cutting the file to 1,048,575 bytes leaves the tensor one byte short.
    void SetUp() override { writeModelFiles(folder, 1 << 20); }

    TempDir dir;
    // Built from dir, so it has to stay declared after it.
    const std::filesystem::path folder = dir / "model";
    std::shared_ptr<model_runtime::Runtime> runtime = model_runtime::defaultRuntime();
    CountingLoader loader;
};

TEST_F(DefaultRuntimeTest, complete_folder_loads_and_generation_says_the_platform_cannot_run_it) {
    auto container = runtime->loadContainer(folder, loader);
    ASSERT_TRUE(container) << container.error().description;
    EXPECT_EQ(loader.calls.load(), 1);
    EXPECT_EQ(loader.folder, folder);

    int pieces = 0;
    // Creating the session succeeds even here; the missing runtime is reported only by
    // streamResponse, as an error of kind generation and without any piece of text.
    const model_runtime::ChatSession session(*container, "instructions", {},
                                             model_runtime::Value{{"enable_thinking", false}});
    auto streamed = session.streamResponse("material", {}, [&](std::string_view) { ++pieces; });
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().kind, Error::Kind::generation);
    EXPECT_EQ(streamed.error().description, "this platform has no runtime for this model");
    EXPECT_EQ(pieces, 0);
}

TEST_F(DefaultRuntimeTest, sparse_weights_of_three_gigabytes_load) {
    // The size is above 2,147,483,647, the largest signed 32-bit number, so a size or offset kept
    // in 32 signed bits would fail here. This replaces the smaller weights that SetUp wrote.
    writeModelFiles(folder, 3'034'300'695);
    EXPECT_TRUE(runtime->loadContainer(folder, loader));
}

TEST_F(DefaultRuntimeTest, tokenizer_failure_passes_through_unchanged) {
    // The folder is whole, so the loader is reached and its error is the one that comes back, with
    // kind and text intact.
    loader.failure = Error{Error::Kind::tokenizer, "tokenizer.json is damaged"};
    auto container = runtime->loadContainer(folder, loader);
    ASSERT_FALSE(container);
    EXPECT_EQ(container.error().kind, Error::Kind::tokenizer);
    EXPECT_EQ(container.error().description, "tokenizer.json is damaged");
}

// One way to spoil a whole folder. The name becomes part of the test's name, so it must be unique
// and made of letters, digits and underscores; the description is compared in full.
struct Damage {
    const char* name;
    std::function<void(const std::filesystem::path&)> apply;
    const char* description;
};

class DamagedFolder : public DefaultRuntimeTest, public ::testing::WithParamInterface<Damage> {};

// SetUp has written a loadable folder before the damage is applied, so the damage is the one thing
// wrong. The count of zero shows that the folder is checked before the tokenizer loader is called.
TEST_P(DamagedFolder, fails_loading_with_what_is_wrong) {
    GetParam().apply(folder);
    auto container = runtime->loadContainer(folder, loader);
    ASSERT_FALSE(container);
    EXPECT_EQ(container.error().kind, Error::Kind::badModel);
    EXPECT_EQ(container.error().description, GetParam().description);
    EXPECT_EQ(loader.calls.load(), 0);
}

void removeFile(const std::filesystem::path& file) {
    std::filesystem::remove(file);
}

// Takes JSON rather than a string so that a case can put a number where the file name belongs.
const nlohmann::json index_naming(const nlohmann::json& file) {
    return {{"weight_map", {{"model.embed_tokens.weight", file}}}};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedFolder,
    ::testing::Values(
        Damage{"missing_folder", [](auto f) { std::filesystem::remove_all(f); },
               "config.json cannot be opened: No such file or directory"},
        Damage{"missing_config", [](auto f) { removeFile(f / "config.json"); },
               "config.json cannot be opened: No such file or directory"},
        Damage{"config_not_json", [](auto f) { writeText(f / "config.json", "{\"a\": "); },
               "config.json is not valid JSON"},
        Damage{"config_padded_json_is_fine_but_array_is_not",
               [](auto f) { writeJson(f / "config.json", nlohmann::json::array(), 100); },
               "config.json is not a JSON object"},
        Damage{"missing_index", [](auto f) { removeFile(f / "model.safetensors.index.json"); },
               "model.safetensors.index.json cannot be opened: No such file or directory"},
        Damage{"index_without_weight_map",
               [](auto f) {
                   writeJson(f / "model.safetensors.index.json", {{"metadata", {}}});
               },
               "model.safetensors.index.json has no weight_map"},
        Damage{"index_with_empty_weight_map",
               [](auto f) {
                   // The key is present but its object is empty, which gets past the missing-key
                   // check and fails for want of a file name.
                   writeJson(f / "model.safetensors.index.json",
                             {{"weight_map", nlohmann::json::object()}});
               },
               "model.safetensors.index.json names no weights file"},
        Damage{"index_naming_a_number",
               [](auto f) { writeJson(f / "model.safetensors.index.json", index_naming(7)); },
               "model.safetensors.index.json names no file for model.embed_tokens.weight"},
        Damage{"index_naming_a_file_outside",
               [](auto f) {
                   // From the model folder this leads to its parent, where the fixture writes no
                   // config.json. The expected text speaks of the place and not of a failed open,
                   // so the name is judged before the file is opened.
                   writeJson(f / "model.safetensors.index.json", index_naming("../config.json"));
               },
               "model.safetensors.index.json names a file outside the model folder: "
               "../config.json"},
        Damage{"missing_weights", [](auto f) { removeFile(f / "model.safetensors"); },
               "model.safetensors cannot be opened: No such file or directory"},
        Damage{"weights_shorter_than_a_length",
               [](auto f) { writeText(f / "model.safetensors", "abc"); },
               "model.safetensors is too short for a safetensors header"},
        Damage{"header_length_past_the_end",
               [](auto f) {
                   // The explicit length 8 keeps the zero bytes, at which a plain C string would
                   // end. Read low byte first they announce a header of 255 bytes, while only the
                   // 2 bytes of "{}" follow.
                   writeText(f / "model.safetensors",
                             std::string("\xff\x00\x00\x00\x00\x00\x00\x00", 8) + "{}");
               },
               "model.safetensors has a damaged safetensors header length"},
        Damage{"header_length_absurd",
               [](auto f) {
                   // This length is 2^64 - 1. Adding the 8 bytes of the prefix in unsigned 64-bit
                   // arithmetic would wrap to 7 and look as if it fitted, so the check must
                   // withstand overflow.
                   writeText(f / "model.safetensors",
                             std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8) + "{}");
               },
               "model.safetensors has a damaged safetensors header length"},
        Damage{"header_not_json",
               [](auto f) {
                   // The length of 4 matches the four braces, so the length check passes and
                   // parsing the header is what fails.
                   writeText(f / "model.safetensors",
                             std::string("\x04\0\0\0\0\0\0\0", 8) + "{{{{");
               },
               "model.safetensors safetensors header is not a JSON object"},
        Damage{"weights_cut_short",
               [](auto f) { std::filesystem::resize_file(f / "model.safetensors", (1 << 20) - 1); },
               "model.safetensors is damaged or incomplete at tensor model.embed_tokens.weight"},
        Damage{"tensor_without_offsets",
               [](auto f) {
                   // The file has room for data, but the tensor has only a dtype, so its place in
                   // the file cannot be known.
                   writeWeights(f / "model.safetensors", {{"t", {{"dtype", "U8"}}}}, 4096);
               },
               "model.safetensors is damaged or incomplete at tensor t"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zuq::test

namespace zuq::test {
namespace {

// A weights file whose header is `header` byte for byte, followed by a little data.
void writeRawWeights(const std::filesystem::path& file, const std::string& header) {
    // writeWeights takes a parsed JSON value; this takes text, so the header can be something that
    // should never be parsed into one.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    // The length goes out low byte first on any machine. The 8,388,608 bytes (0x800000) used below
    // become 00 00 80 followed by five zero bytes.
    std::uint64_t length = header.size();
    for (int i = 0; i < 8; ++i) {
        out.put(static_cast<char>((length >> (8 * i)) & 0xff));
    }
    out << header << std::string(64, '\0');
}

// Deeply nested JSON costs the JSON library hundreds of bytes per byte of text; a damaged folder
// must be refused with its reason at about the cost of reading it.
TEST_F(DefaultRuntimeTest, deeply_nested_json_is_refused_within_a_small_multiple_of_its_size) {
    // Half is 4,194,304 brackets, so the text is 8 MiB and nested 4,194,304 levels deep against a
    // limit of 64.
    const std::size_t half = 4 << 20;
    struct Case {
        std::string file;
        std::string description;
    };
    const Case cases[] = {
        {"model.safetensors",
         "model.safetensors safetensors header is nested deeper than 64 levels"},
        {"config.json", "config.json is nested deeper than 64 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Writes the whole folder again, so that the file spoiled in the previous round does not
        // decide this one.
        writeModelFiles(folder, 1 << 20);
        const std::string nested = std::string(half, '[') + std::string(half, ']');
        // config.json is bare JSON, while the weights need the length prefix in front of the same
        // text.
        if (c.file == "config.json") {
            writeText(folder / c.file, nested);
        } else {
            writeRawWeights(folder / c.file, nested);
        }
        const auto growth = peakGrowthBytes([&] {
            auto container = runtime->loadContainer(folder, loader);
            // A wrong outcome aborts inside the measured call; the check after it takes a missing
            // growth figure as that failure.
            if (container || container.error().description != c.description) {
                std::abort();
            }
        });
        ASSERT_TRUE(growth) << "loading did not fail with: " << c.description;
        // The limit is 4 * 8,388,608 + 16,777,216 = 50,331,648 bytes, or 48 MiB. Building the
        // nested value at 100 bytes per byte of text would take about 800 MiB.
        EXPECT_LT(*growth, static_cast<std::int64_t>(4 * nested.size() + (16 << 20)));
    }
}

}  // namespace
}  // namespace zuq::test

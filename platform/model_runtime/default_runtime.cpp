/*
 * Checks a model folder in steps and returns the first failure. loadContainer() parses the
 * configuration and the weights index, collects the file names the index gives, compares each
 * file's header with its size, and builds the tokenizer last. Tensor data is not read; only the
 * ranges the headers claim are tested. The container that comes out holds the tokenizer and
 * answers each request with an error.
 */
#include "platform/model_runtime/default_runtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <utility>

#include "base/fd.hpp"
#include "base/file.hpp"
#include "base/json_depth.hpp"
#include "platform/tokenizer/json_file.hpp"

namespace zuq::model_runtime {

namespace {

constexpr const char* configFile = "config.json";
constexpr const char* indexFile = "model.safetensors.index.json";
// A safetensors header larger than this is not a header but damage.
constexpr std::uint64_t maxHeaderBytes = 100 * 1024 * 1024;
// The configuration and the weights index are small; anything larger is not one of them.
constexpr std::size_t maxJsonBytes = 64 * 1024 * 1024;

// One file open for reading at given offsets.
class InputFile {
  public:
    // A failed open does not throw: the descriptor is then invalid, and the caller tests open()
    // before anything else.
    explicit InputFile(const std::filesystem::path& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}

    bool open() const { return fd_.valid(); }
    // Gives -1 when the size cannot be found, which the caller's minimum-size test also turns
    // away.
    std::int64_t size() const {
        struct stat st {};
        return ::fstat(fd_.get(), &st) == 0 ? st.st_size : -1;
    }
    // Reads exactly `length` bytes at `offset`; false on an error or a short file.
    bool readAt(std::uint64_t offset, char* into, std::size_t length) const {
        // pread may deliver less than asked, so the loop goes on from where it ended: if 5 of 8
        // bytes arrive, the next call asks for 3 at an offset 5 higher.
        while (length > 0) {
            const ssize_t n = ::pread(fd_.get(), into, length, static_cast<off_t>(offset));
            // A signal interrupted the call before it read anything, so the same read is tried
            // again.
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // Zero is the end of the file: the bytes still wanted do not exist.
            if (n <= 0) {
                return false;
            }
            into += n;
            offset += static_cast<std::uint64_t>(n);
            length -= static_cast<std::size_t>(n);
        }
        return true;
    }

  private:
    base::Fd fd_;
};

Error bad(std::string description) {
    return Error{Error::Kind::badModel, std::move(description)};
}

// Describes the current errno, so it has to be called before another system call can overwrite it.
std::string reason() {
    return std::strerror(errno);
}

// Reads a whole small file as a JSON value.
std::expected<Value, Error> readJson(const std::filesystem::path& folder, const std::string& name) {
    const auto text = base::read_file(folder / name, maxJsonBytes);
    if (!text) {
        return std::unexpected(bad(name + " cannot be opened: " + text.error().message()));
    }
    // Depth is measured on the raw text, before the parser builds any values from it.
    if (base::json_nesting_depth(*text, tokenizer::kMaxJsonDepth) > tokenizer::kMaxJsonDepth) {
        return std::unexpected(bad(name + " is nested deeper than " +
                                   std::to_string(tokenizer::kMaxJsonDepth) + " levels"));
    }
    // The last argument turns parser exceptions off; invalid text comes back as a discarded value
    // instead.
    Value value = Value::parse(*text, nullptr, false);
    if (value.is_discarded()) {
        return std::unexpected(bad(name + " is not valid JSON"));
    }
    return value;
}

// The weights files the index names; each must be a plain file name inside the folder.
std::expected<std::set<std::string>, Error> weightFiles(const Value& index) {
    // On a value that is not an object find() returns end(), so an index holding an array, for
    // example, is reported here too.
    const auto map = index.find("weight_map");
    if (map == index.end() || !map->is_object()) {
        return std::unexpected(bad(std::string(indexFile) + " has no weight_map"));
    }
    // Many tensors usually share one file; the set keeps each name once, so each file is checked
    // once.
    std::set<std::string> names;
    for (const auto& [tensor, file] : map->items()) {
        if (!file.is_string()) {
            return std::unexpected(bad(std::string(indexFile) + " names no file for " + tensor));
        }
        const std::string name = file.get<std::string>();
        // A slash catches paths such as "../other/file"; "." and ".." contain none and need their
        // own tests.
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
            return std::unexpected(
                bad(std::string(indexFile) + " names a file outside the model folder: " + name));
        }
        names.insert(name);
    }
    // An empty weight_map would otherwise pass with no weights file checked at all.
    if (names.empty()) {
        return std::unexpected(bad(std::string(indexFile) + " names no weights file"));
    }
    return names;
}

// A safetensors file: an 8-byte little-endian header length, the JSON header, then the tensor data
// that the header's "data_offsets" point into.
std::expected<void, Error> checkWeights(const std::filesystem::path& folder,
                                        const std::string& name) {
    InputFile file(folder / name);
    if (!file.open()) {
        return std::unexpected(bad(name + " cannot be opened: " + reason()));
    }
    const std::int64_t size = file.size();
    unsigned char prefix[8];
    // The size is tested first, so taking 8 from it below cannot wrap around.
    if (size < 8 || !file.readAt(0, reinterpret_cast<char*>(prefix), sizeof(prefix))) {
        return std::unexpected(bad(name + " is too short for a safetensors header"));
    }
    std::uint64_t length = 0;
    // Starts at the last byte, the most significant one. The bytes 10 01 followed by six zeros
    // (hexadecimal) give 0x110, which is 272.
    for (int i = 7; i >= 0; --i) {
        length = (length << 8) | prefix[i];
    }
    const auto available = static_cast<std::uint64_t>(size) - 8;
    // Bounds the length before it sizes the buffer, so a damaged prefix cannot ask for a huge
    // allocation.
    if (length == 0 || length > maxHeaderBytes || length > available) {
        return std::unexpected(bad(name + " has a damaged safetensors header length"));
    }
    std::string text(static_cast<std::size_t>(length), '\0');
    if (!file.readAt(8, text.data(), text.size())) {
        return std::unexpected(bad(name + " safetensors header cannot be read"));
    }
    // The JSON library's values cost far more than the text they come from when it nests deeply;
    // a real header is an object of flat tensor records.
    if (base::json_nesting_depth(text, tokenizer::kMaxJsonDepth) > tokenizer::kMaxJsonDepth) {
        return std::unexpected(bad(name + " safetensors header is nested deeper than " +
                                   std::to_string(tokenizer::kMaxJsonDepth) + " levels"));
    }
    const Value header = Value::parse(text, nullptr, false);
    // Text that failed to parse is a discarded value, which is not an object either, so this test
    // covers both cases.
    if (!header.is_object()) {
        return std::unexpected(bad(name + " safetensors header is not a JSON object"));
    }
    // What remains for tensor data: a 1000-byte file with a 272-byte header leaves 1000 - 8 - 272
    // = 720. Offsets count from the end of the header, so [0, 720] fits and [0, 721] does not.
    const std::uint64_t data = available - length;
    for (const auto& [tensor, info] : header.items()) {
        // The format reserves this key for free-form text about the file; it has no offsets to
        // check.
        if (tensor == "__metadata__") {
            continue;
        }
        // contains() comes first because operator[] on a constant JSON object requires the key to
        // exist.
        const Value* offsets =
            info.is_object() && info.contains("data_offsets") ? &info["data_offsets"] : nullptr;
        // The order matters: the shape and number types are settled before the values are read.
        // Negative and fractional numbers are refused, while equal offsets, an empty tensor, are
        // accepted.
        if (offsets == nullptr || !offsets->is_array() || offsets->size() != 2 ||
            !(*offsets)[0].is_number_unsigned() || !(*offsets)[1].is_number_unsigned() ||
            (*offsets)[0].get<std::uint64_t>() > (*offsets)[1].get<std::uint64_t>() ||
            (*offsets)[1].get<std::uint64_t>() > data) {
            return std::unexpected(bad(name + " is damaged or incomplete at tensor " + tensor));
        }
    }
    return {};
}

// A model this platform cannot run; it only keeps the tokenizer that loading built.
class UnsupportedModel final : public ModelContainer {
  public:
    explicit UnsupportedModel(std::shared_ptr<const Tokenizer> tokenizer)
        : tokenizer_(std::move(tokenizer)) {}

    // Fails at once without calling the sink or looking at the stop token, so no partial answer
    // precedes the error.
    std::expected<Finish, Error> respond(const ChatRequest&, std::stop_token,
                                         const PieceSink&) override {
        return std::unexpected(
            Error{Error::Kind::generation, "this platform has no runtime for this model"});
    }

  private:
    std::shared_ptr<const Tokenizer> tokenizer_;
};

class DefaultRuntime final : public Runtime {
  public:
    std::expected<std::shared_ptr<ModelContainer>, Error> loadContainer(
        const std::filesystem::path& folder, const TokenizerLoader& loader) override {
        auto config = readJson(folder, configFile);
        if (!config) {
            return std::unexpected(config.error());
        }
        if (!config->is_object()) {
            return std::unexpected(bad(std::string(configFile) + " is not a JSON object"));
        }
        auto index = readJson(folder, indexFile);
        if (!index) {
            return std::unexpected(index.error());
        }
        auto files = weightFiles(*index);
        if (!files) {
            return std::unexpected(files.error());
        }
        for (const std::string& name : *files) {
            if (auto checked = checkWeights(folder, name); !checked) {
                return std::unexpected(checked.error());
            }
        }
        // Reached only when the files have passed, so a damaged folder is reported before the
        // loader is asked. The loader's own error is handed on unchanged.
        auto tokenizer = loader.load(folder);
        if (!tokenizer) {
            return std::unexpected(tokenizer.error());
        }
        return std::make_shared<UnsupportedModel>(std::move(*tokenizer));
    }
};

}  // namespace

// Each call makes a new runtime; it has no fields, so concurrent loads share no state through it.
std::shared_ptr<Runtime> defaultRuntime() {
    return std::make_shared<DefaultRuntime>();
}

}  // namespace zuq::model_runtime

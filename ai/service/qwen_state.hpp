#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zuq::ai {

// The local model's state, as the downloader keeps it and the model selectors report it. A plain
// value: two states are equal when they have the same case and the same associated values.
class QwenState {
  public:
    // Why the last run failed; each kind has a fixed text form.
    enum class Failure { network, disk, verify };

    // The kind whose text is exactly `text` ("network", "disk", "verify"); none for any other
    // text, a different letter case included.
    static std::optional<Failure> failure(std::string_view text);
    static std::string_view text(Failure kind);

    // A run is in progress: bytes done out of bytes in total.
    static QwenState downloading(std::int64_t done, std::int64_t total);
    // The last run ended with a failure of that kind.
    static QwenState failed(Failure kind);
    // Not installed, no run in progress.
    static QwenState missing();
    // Installed.
    static QwenState ready();

    bool isDownloading() const { return std::holds_alternative<Downloading>(value); }
    bool isFailed() const { return std::holds_alternative<Failed>(value); }
    bool isMissing() const { return std::holds_alternative<Missing>(value); }
    bool isReady() const { return std::holds_alternative<Ready>(value); }

    // The status wire string: "downloading:DONE:TOTAL", "failed:KIND", "missing:FREE" (with
    // `freeBytes`, used by that form only) or "ready"; integers in plain decimal.
    std::string wire(std::int64_t freeBytes) const;

    bool operator==(const QwenState&) const = default;

  private:
    struct Downloading {
        std::int64_t done;
        std::int64_t total;
        bool operator==(const Downloading&) const = default;
    };
    struct Failed {
        Failure kind;
        bool operator==(const Failed&) const = default;
    };
    struct Missing {
        bool operator==(const Missing&) const = default;
    };
    struct Ready {
        bool operator==(const Ready&) const = default;
    };
    using Value = std::variant<Downloading, Failed, Missing, Ready>;

    explicit QwenState(Value value) : value(value) {}

    Value value;
};

// The error value of the download machinery: only its kind is ever reported. The downloader names
// it `QwenDownloader::Failure`.
struct QwenFailure {
    QwenState::Failure kind;
    bool operator==(const QwenFailure&) const = default;
};

}  // namespace zuq::ai

#pragma once

// MethodError: the failure of one request handler, sent back as the response's error body with
// the request's id. A plain value; nothing here logs.

#include <cstdint>
#include <string>
#include <string_view>

namespace zuq_ptyd::serve {

struct MethodError {
    std::string message;
    std::uint16_t code = 0;

    bool operator==(const MethodError&) const = default;
};

// Parameters that cannot be read: code 400, "引数が不正です: " followed by the reader's text.
MethodError bad_params(std::string_view reader_error);

}  // namespace zuq_ptyd::serve

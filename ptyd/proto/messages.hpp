#pragma once

// The envelope's three message records, the method table and the error body.
// Plain values: owned by whoever builds them, copied or moved freely, safe on any thread.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zuq_proto {

// Generic JSON value of params, results and event data. Objects are std::map: they leave with
// their keys sorted by bytes, and a key repeated inside a value keeps its last value.
using Value = nlohmann::json;

// The identifier of a request, chosen by the requester and echoed by the response. Any text,
// the empty text included.
using MessageId = std::string;

// The protocol's 21 method names, in their wire order.
enum class Method : std::uint8_t {
    Hello,
    TabsList,
    ProjectList,
    ProjectImport,
    WorktreeList,
    WorktreeNew,
    WorktreeRemove,
    AgentList,
    AgentRun,
    Run,
    PtyOpen,
    PtyPlaceInput,
    PtyResize,
    PtyClose,
    PtyList,
    Open,
    Update,
    ConfigEffective,
    Cdp,
    CdpStop,
    Shutdown,
};

inline constexpr std::size_t METHOD_COUNT = 21;

// "hello", "tabs_list", ... as on the wire.
std::string_view method_name(Method method);

// The method with exactly this name (case matters), or none.
std::optional<Method> method_from_name(std::string_view name);

// "one of `hello`, `tabs_list`, ..., `shutdown`": the names in wire order, as the decoders list
// them when they refuse a name.
std::string_view method_names_expected();

struct ErrorBody {
    std::uint16_t code = 0;
    std::string message;

    bool operator==(const ErrorBody&) const = default;
};

struct Request {
    MessageId id;
    Method method = Method::Hello;
    Value params;  // null when absent

    bool operator==(const Request&) const = default;
};

struct Response {
    MessageId id;
    bool ok = false;
    std::optional<Value> result;     // a null result reads as absent
    std::optional<ErrorBody> error;  // a null error reads as absent

    bool operator==(const Response&) const = default;
};

struct Event {
    std::string event;
    Value data;  // null when absent

    bool operator==(const Event&) const = default;
};

// Tagged by "kind": "request", "response", "event".
using Message = std::variant<Request, Response, Event>;

}  // namespace zuq_proto

#include "platform/xpc/frame.hpp"

#include <nlohmann/json.hpp>

namespace zuq::xpc {

using namespace wire;

namespace {

using nlohmann::json;

constexpr std::uint32_t more_follows = 0x80000000u;

// No message nests deeper than its object, an array of values and an array of strings.
constexpr int max_depth = 3;
struct TooDeep {};

json to_json(Value&& value) {
    if (auto* s = std::get_if<std::string>(&value)) {
        return std::move(*s);
    }
    if (auto* a = std::get_if<std::vector<std::string>>(&value)) {
        json items = json::array();
        for (std::string& item : *a) {
            items.push_back(std::move(item));
        }
        return items;
    }
    return nullptr;
}

json to_json(std::vector<Value>&& values) {
    json items = json::array();
    for (Value& v : values) {
        items.push_back(to_json(std::move(v)));
    }
    return items;
}

std::string take_string(json& j) {
    return std::move(j.get_ref<std::string&>());
}

std::optional<Value> from_json(json& j) {
    if (j.is_null()) {
        return Value{};
    }
    if (j.is_string()) {
        return Value{take_string(j)};
    }
    if (j.is_array()) {
        std::vector<std::string> items;
        items.reserve(j.size());
        for (json& item : j) {
            if (!item.is_string()) {
                return std::nullopt;
            }
            items.push_back(take_string(item));
        }
        return Value{std::move(items)};
    }
    return std::nullopt;
}

std::optional<std::vector<Value>> values_from(json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_array()) {
        return std::nullopt;
    }
    std::vector<Value> values;
    values.reserve(it->size());
    for (json& j : *it) {
        auto v = from_json(j);
        if (!v) {
            return std::nullopt;
        }
        values.push_back(std::move(*v));
    }
    return values;
}

std::optional<std::uint64_t> id_from(const json& j) {
    if (!j.is_number_unsigned()) {
        return std::nullopt;
    }
    return j.get<std::uint64_t>();
}

std::optional<Message> message_from(json& j) {
    if (!j.is_object() || j.size() > 3) {
        return std::nullopt;
    }
    if (auto it = j.find("hello"); it != j.end()) {
        if (j.size() != 1 || !it->is_object()) {
            return std::nullopt;
        }
        auto e = it->find("exports");
        if (e == it->end()) {
            return std::nullopt;
        }
        if (e->is_null()) {
            return Hello{};
        }
        if (!e->is_string()) {
            return std::nullopt;
        }
        return Hello{take_string(*e)};
    }
    if (auto it = j.find("call"); it != j.end()) {
        auto id = id_from(*it);
        auto sel = j.find("sel");
        auto args = values_from(j, "args");
        if (!id || sel == j.end() || !sel->is_string() || !args) {
            return std::nullopt;
        }
        return Call{*id, take_string(*sel), std::move(*args)};
    }
    if (auto it = j.find("reply"); it != j.end()) {
        auto id = id_from(*it);
        auto vals = values_from(j, "vals");
        if (!id || !vals || j.size() != 2) {
            return std::nullopt;
        }
        return Reply{*id, std::move(*vals)};
    }
    if (auto it = j.find("fail"); it != j.end()) {
        auto id = id_from(*it);
        auto why = j.find("why");
        if (!id || why == j.end() || !why->is_string() || j.size() != 2) {
            return std::nullopt;
        }
        return Failure{*id, take_string(*why)};
    }
    return std::nullopt;
}

void put_prefix(char* at, std::size_t length, bool more) {
    const auto n = static_cast<std::uint32_t>(length) | (more ? more_follows : 0u);
    at[0] = static_cast<char>(n >> 24);
    at[1] = static_cast<char>(n >> 16);
    at[2] = static_cast<char>(n >> 8);
    at[3] = static_cast<char>(n);
}

}  // namespace

std::string encode(Message message) {
    return encode(std::move(message), max_frame_body);
}

std::string encode(Message message, std::size_t frame_body) {
    json j;
    if (auto* h = std::get_if<Hello>(&message)) {
        j["hello"] = {{"exports", h->exports ? json(std::move(*h->exports)) : json(nullptr)}};
    } else if (auto* c = std::get_if<Call>(&message)) {
        j["call"] = c->id;
        j["sel"] = std::move(c->selector);
        j["args"] = to_json(std::move(c->arguments));
    } else if (auto* r = std::get_if<Reply>(&message)) {
        j["reply"] = r->id;
        j["vals"] = to_json(std::move(r->values));
    } else {
        auto& f = std::get<Failure>(message);
        j["fail"] = f.id;
        j["why"] = std::move(f.reason);
    }
    std::string body = j.dump(-1, ' ', false, json::error_handler_t::replace);
    j = nullptr;
    if (body.size() <= frame_body) {
        // One frame: the prefix goes in front of the body without another copy of it.
        const std::size_t n = body.size();
        body.insert(0, 4, '\0');
        put_prefix(body.data(), n, false);
        return body;
    }
    std::string frames;
    frames.reserve(body.size() + 4 * (body.size() / frame_body + 1));
    for (std::size_t at = 0; at < body.size(); at += frame_body) {
        const std::size_t n = std::min(frame_body, body.size() - at);
        char prefix[4];
        put_prefix(prefix, n, at + n < body.size());
        frames.append(prefix, 4);
        frames.append(body, at, n);
    }
    return frames;
}

void FrameReader::compact() {
    // Drop consumed bytes once they dominate the buffer, so a long-lived link does not grow it, and
    // give back the room a large message took.
    if (start_ == buffer_.size()) {
        if (buffer_.capacity() > (1u << 20)) {
            buffer_ = std::string();
        } else {
            buffer_.clear();
        }
        start_ = 0;
    } else if (start_ > 65536 && start_ * 2 > buffer_.size()) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
}

std::expected<std::optional<Message>, std::string> FrameReader::next() {
    for (;;) {
        const std::size_t available = buffer_.size() - start_;
        if (available < 4) {
            return std::nullopt;
        }
        const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + start_);
        const std::uint32_t prefix = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                     (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
        const std::size_t n = prefix & ~more_follows;
        if (available - 4 < n) {
            return std::nullopt;
        }
        const std::size_t body_start = start_ + 4;
        start_ += 4 + n;
        if (prefix & more_follows) {
            body_.append(buffer_, body_start, n);
            compact();
            continue;
        }
        // The whole message is here: from the buffer itself when it came in one frame.
        const char* first = buffer_.data() + body_start;
        const char* last = first + n;
        if (!body_.empty()) {
            body_.append(first, n);
            first = body_.data();
            last = first + body_.size();
        }
        json j;
        try {
            j = json::parse(
                first, last,
                [](int depth, json::parse_event_t event, json&) {
                    if ((event == json::parse_event_t::object_start ||
                         event == json::parse_event_t::array_start) &&
                        depth >= max_depth) {
                        throw TooDeep{};
                    }
                    return true;
                },
                false);
        } catch (const TooDeep&) {
            return std::unexpected("frame nests too deeply");
        }
        body_ = std::string();
        compact();
        if (j.is_discarded()) {
            return std::unexpected("frame is not JSON");
        }
        auto message = message_from(j);
        if (!message) {
            return std::unexpected("frame is not a message");
        }
        return std::optional<Message>(std::move(*message));
    }
}

}  // namespace zuq::xpc

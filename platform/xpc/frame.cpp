#include "platform/xpc/frame.hpp"

#include <nlohmann/json.hpp>

namespace zuq::xpc {

using namespace wire;

namespace {

using nlohmann::json;

json to_json(const Value& value) {
    if (const auto* s = std::get_if<std::string>(&value)) {
        return *s;
    }
    if (const auto* a = std::get_if<std::vector<std::string>>(&value)) {
        return *a;
    }
    return nullptr;
}

std::optional<Value> from_json(const json& j) {
    if (j.is_null()) {
        return Value{};
    }
    if (j.is_string()) {
        return Value{j.get<std::string>()};
    }
    if (j.is_array()) {
        std::vector<std::string> items;
        items.reserve(j.size());
        for (const json& item : j) {
            if (!item.is_string()) {
                return std::nullopt;
            }
            items.push_back(item.get<std::string>());
        }
        return Value{std::move(items)};
    }
    return std::nullopt;
}

std::optional<std::vector<Value>> values_from(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_array()) {
        return std::nullopt;
    }
    std::vector<Value> values;
    values.reserve(it->size());
    for (const json& j : *it) {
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

std::optional<Message> message_from(const json& j) {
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
        return Hello{e->get<std::string>()};
    }
    if (auto it = j.find("call"); it != j.end()) {
        auto id = id_from(*it);
        auto sel = j.find("sel");
        auto args = values_from(j, "args");
        if (!id || sel == j.end() || !sel->is_string() || !args) {
            return std::nullopt;
        }
        return Call{*id, sel->get<std::string>(), std::move(*args)};
    }
    if (auto it = j.find("reply"); it != j.end()) {
        auto id = id_from(*it);
        auto vals = values_from(j, "vals");
        if (!id || !vals || j.size() != 2) {
            return std::nullopt;
        }
        return Reply{*id, std::move(*vals)};
    }
    return std::nullopt;
}

}  // namespace

std::string encode(const Message& message) {
    json j;
    if (const auto* h = std::get_if<Hello>(&message)) {
        j["hello"] = {{"exports", h->exports ? json(*h->exports) : json(nullptr)}};
    } else if (const auto* c = std::get_if<Call>(&message)) {
        j["call"] = c->id;
        j["sel"] = c->selector;
        json args = json::array();
        for (const Value& v : c->arguments) {
            args.push_back(to_json(v));
        }
        j["args"] = std::move(args);
    } else {
        const auto& r = std::get<Reply>(message);
        j["reply"] = r.id;
        json vals = json::array();
        for (const Value& v : r.values) {
            vals.push_back(to_json(v));
        }
        j["vals"] = std::move(vals);
    }
    std::string body = j.dump(-1, ' ', false, json::error_handler_t::replace);
    std::string frame;
    frame.reserve(4 + body.size());
    const auto n = static_cast<std::uint32_t>(body.size());
    frame.push_back(static_cast<char>(n >> 24));
    frame.push_back(static_cast<char>(n >> 16));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n));
    frame += body;
    return frame;
}

std::expected<std::optional<Message>, std::string> FrameReader::next() {
    const std::size_t available = buffer_.size() - start_;
    if (available < 4) {
        return std::nullopt;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + start_);
    const std::size_t n = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) |
                          (std::size_t{p[2]} << 8) | std::size_t{p[3]};
    if (n > max_frame_size) {
        return std::unexpected("frame of " + std::to_string(n) + " bytes is too large");
    }
    if (available - 4 < n) {
        return std::nullopt;
    }
    json j =
        json::parse(buffer_.begin() + static_cast<std::ptrdiff_t>(start_ + 4),
                    buffer_.begin() + static_cast<std::ptrdiff_t>(start_ + 4 + n), nullptr, false);
    start_ += 4 + n;
    // Drop consumed bytes once they dominate the buffer, so a long-lived link does not grow it.
    if (start_ > 65536 && start_ * 2 > buffer_.size()) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    if (j.is_discarded()) {
        return std::unexpected("frame is not JSON");
    }
    auto message = message_from(j);
    if (!message) {
        return std::unexpected("frame is not a message");
    }
    return std::optional<Message>(std::move(*message));
}

}  // namespace zuq::xpc

/*
 * Translates between typed C++ calls and the selector-plus-values messages of a connection, in
 * both directions. On the calling side a proxy packs its arguments into `Value`s, sends them under
 * a selector and unpacks the reply. On the answering side an exported wrapper matches the
 * selector, calls the real object and packs what it answers. The two interface tables describe the
 * same messages by kind, so a selector's table entry, proxy method and `invoke` branch must change
 * together.
 */
#include "ai/protocol/ZUQAIProtocol.hpp"

namespace zuq::ai {

namespace {

using xpc::Kind;
using xpc::Value;

// These strings are what crosses the connection, so client and service must be built with the same
// ones. The tables, proxies and wrappers all use these constants, which keeps the spelling equal
// on both ends.
constexpr char generateSel[] = "generate:reply:";
constexpr char generateQwenSel[] = "generateQwen:reply:";
constexpr char partialSel[] = "partial:";
constexpr char modelStatusSel[] = "modelStatus:";
constexpr char modelFetchSel[] = "modelFetch:";
constexpr char modelStopSel[] = "modelStop:";
constexpr char modelEraseSel[] = "modelErase:";
constexpr char readPageSel[] = "readPage:reply:";
constexpr char listTabsSel[] = "listTabs:";
constexpr char readLogsSel[] = "readLogs:reply:";

// Moves the string out of `v`, so a value can be read this way once. Any other kind counts as nil.
std::optional<std::string> optional_string(Value& v) {
    if (auto* s = std::get_if<std::string>(&v)) {
        return std::move(*s);
    }
    return std::nullopt;
}

// The reverse of `optional_string`: nil becomes a default `Value`, while an empty string stays a
// string and arrives as "", not as nil.
Value value(std::optional<std::string> s) {
    return s ? Value{std::move(*s)} : Value{};
}

// The connections check every value against the interfaces below before these casts run.
std::string& string_at(std::vector<Value>& values, std::size_t i) {
    // Both `at` and `get` throw on a missing or differently typed value instead of reading past
    // it.
    return std::get<std::string>(values.at(i));
}

// Receives the client's requests on the service side. It shares ownership of the object, which
// therefore lives at least as long as this wrapper.
class ExportedZUQAI final : public xpc::ExportedObject {
  public:
    explicit ExportedZUQAI(std::shared_ptr<ZUQAI> object) : object_(std::move(object)) {}
    void invoke(const std::string& selector, std::vector<Value> arguments,
                xpc::Reply reply) override {
        // `reply` is captured by copy, so the object may answer after `invoke` has returned and
        // from another thread. Text goes first and error second, the order in which
        // `ZUQAIProxy::generate` reads them.
        auto generation = [reply](std::optional<std::string> text,
                                  std::optional<std::string> error) {
            reply.send({value(std::move(text)), value(std::move(error))});
        };
        auto one = [reply](std::string text) { reply.send({Value{std::move(text)}}); };
        if (selector == generateSel) {
            object_->generate(std::move(string_at(arguments, 0)), generation);
        } else if (selector == generateQwenSel) {
            object_->generateQwen(std::move(string_at(arguments, 0)), generation);
        } else if (selector == partialSel) {
            object_->partial(one);
        } else if (selector == modelStatusSel) {
            object_->modelStatus(one);
        } else if (selector == modelFetchSel) {
            object_->modelFetch(one);
        } else if (selector == modelStopSel) {
            object_->modelStop(one);
        } else if (selector == modelEraseSel) {
            object_->modelErase(one);
        }
    }

  private:
    std::shared_ptr<ZUQAI> object_;
};

// The counterpart on the client side, through which the service's questions reach the host's
// capabilities.
class ExportedCapabilities final : public xpc::ExportedObject {
  public:
    explicit ExportedCapabilities(std::shared_ptr<ZUQCapabilities> object)
        : object_(std::move(object)) {}
    void invoke(const std::string& selector, std::vector<Value> arguments,
                xpc::Reply reply) override {
        auto text = [reply](std::optional<std::string> t) { reply.send({value(std::move(t))}); };
        if (selector == readPageSel) {
            object_->readPage(std::move(string_at(arguments, 0)), text);
        } else if (selector == readLogsSel) {
            object_->readLogs(std::move(string_at(arguments, 0)), text);
        } else if (selector == listTabsSel) {
            // Needs a lambda of its own because this reply is one array of strings, not an
            // optional string.
            object_->listTabs(
                [reply](std::vector<std::string> tabs) { reply.send({Value{std::move(tabs)}}); });
        }
    }

  private:
    std::shared_ptr<ZUQCapabilities> object_;
};

}  // namespace

const xpc::Interface& ZUQAIInterface() {
    // Built on the first call, which C++ makes thread-safe for a local static, and kept for the
    // process, so the returned reference stays valid. An entry lists the selector, the argument
    // kinds and the reply kinds: `generate` takes one string and answers with two optional
    // strings.
    static const xpc::Interface interface {
        "ZUQAI", {
            {generateSel, {Kind::string}, {Kind::optional_string, Kind::optional_string}},
                {generateQwenSel, {Kind::string}, {Kind::optional_string, Kind::optional_string}},
                {partialSel, {}, {Kind::string}}, {modelStatusSel, {}, {Kind::string}},
                {modelFetchSel, {}, {Kind::string}}, {modelStopSel, {}, {Kind::string}},
                {modelEraseSel, {}, {Kind::string}},
        }
    };
    return interface;
}

const xpc::Interface& ZUQCapabilitiesInterface() {
    // Page and log texts may be nil, but the tab list may not: no tabs is an empty array.
    static const xpc::Interface interface {
        "ZUQCapabilities", {
            {readPageSel, {Kind::string}, {Kind::optional_string}},
                {listTabsSel, {}, {Kind::string_array}},
                {readLogsSel, {Kind::string}, {Kind::optional_string}},
        }
    };
    return interface;
}

// The overload is chosen by the pointer's type, so each object gets the wrapper that knows its
// selectors.
std::shared_ptr<xpc::ExportedObject> exported(std::shared_ptr<ZUQAI> object) {
    return std::make_shared<ExportedZUQAI>(std::move(object));
}

std::shared_ptr<xpc::ExportedObject> exported(std::shared_ptr<ZUQCapabilities> object) {
    return std::make_shared<ExportedCapabilities>(std::move(object));
}

void ZUQAIProxy::generate(std::string prompt, GenerationReply reply) {
    // The caller's reply moves into the lambda and lives there until the answer comes. The indexes
    // 0 and 1 rely on the two reply kinds listed in `ZUQAIInterface`.
    proxy_.send(generateSel, {Value{std::move(prompt)}},
                [reply = std::move(reply)](std::vector<Value> v) {
                    reply(optional_string(v.at(0)), optional_string(v.at(1)));
                });
}

void ZUQAIProxy::generateQwen(std::string prompt, GenerationReply reply) {
    proxy_.send(generateQwenSel, {Value{std::move(prompt)}},
                [reply = std::move(reply)](std::vector<Value> v) {
                    reply(optional_string(v.at(0)), optional_string(v.at(1)));
                });
}

// Shared by the five requests that take no argument and answer with one string. It suits only
// selectors whose table entry has exactly that shape.
void ZUQAIProxy::one_string(const char* selector, StringReply reply) {
    proxy_.send(selector, {}, [reply = std::move(reply)](std::vector<Value> v) {
        reply(std::move(string_at(v, 0)));
    });
}

void ZUQAIProxy::partial(StringReply reply) {
    one_string(partialSel, std::move(reply));
}
void ZUQAIProxy::modelStatus(StringReply reply) {
    one_string(modelStatusSel, std::move(reply));
}
void ZUQAIProxy::modelFetch(StringReply reply) {
    one_string(modelFetchSel, std::move(reply));
}
void ZUQAIProxy::modelStop(StringReply reply) {
    one_string(modelStopSel, std::move(reply));
}
void ZUQAIProxy::modelErase(StringReply reply) {
    one_string(modelEraseSel, std::move(reply));
}

// A nil from the host arrives as nullopt, so the caller can tell it from an empty page.
void ZUQCapabilitiesProxy::readPage(std::string tab, OptionalStringReply reply) {
    proxy_.send(
        readPageSel, {Value{std::move(tab)}},
        [reply = std::move(reply)](std::vector<Value> v) { reply(optional_string(v.at(0))); });
}

void ZUQCapabilitiesProxy::readLogs(std::string tab, OptionalStringReply reply) {
    proxy_.send(
        readLogsSel, {Value{std::move(tab)}},
        [reply = std::move(reply)](std::vector<Value> v) { reply(optional_string(v.at(0))); });
}

void ZUQCapabilitiesProxy::listTabs(TabsReply reply) {
    proxy_.send(listTabsSel, {}, [reply = std::move(reply)](std::vector<Value> v) {
        // Moves the whole array out of the reply, so the tab strings are not copied.
        reply(std::get<std::vector<std::string>>(std::move(v.at(0))));
    });
}

}  // namespace zuq::ai

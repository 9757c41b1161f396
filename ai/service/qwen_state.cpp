/*
 * Turns the model's state into text and back for its failure kinds. The factories each wrap one
 * case in the variant, and wire() visits that variant to print it. The spelling of a failure lives
 * in text(Failure), which both failure() and wire() use, so the two directions agree.
 */
#include "ai/service/qwen_state.hpp"

namespace zuq::ai {

namespace {

// Merges the lambdas given to it into one callable, so std::visit picks the branch by the case's
// type and a case without a branch does not compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::optional<QwenState::Failure> QwenState::failure(std::string_view text) {
    // A new kind must be added to this list too, or its text is not recognised.
    for (Failure kind : {Failure::network, Failure::disk, Failure::verify}) {
        if (text == QwenState::text(kind)) {
            return kind;
        }
    }
    return std::nullopt;
}

std::string_view QwenState::text(Failure kind) {
    switch (kind) {
        case Failure::network:
            return "network";
        case Failure::disk:
            return "disk";
        case Failure::verify:
            return "verify";
    }
    return "network";
}

QwenState QwenState::downloading(std::int64_t done, std::int64_t total) {
    return QwenState(Downloading{done, total});
}
QwenState QwenState::failed(Failure kind) {
    return QwenState(Failed{kind});
}
QwenState QwenState::missing() {
    return QwenState(Missing{});
}
QwenState QwenState::ready() {
    return QwenState(Ready{});
}

std::string QwenState::wire(std::int64_t freeBytes) const {
    return std::visit(
        Overloaded{
            [](const Downloading& d) {
                return "downloading:" + std::to_string(d.done) + ":" + std::to_string(d.total);
            },
            [](const Failed& f) { return "failed:" + std::string(text(f.kind)); },
            [freeBytes](const Missing&) { return "missing:" + std::to_string(freeBytes); },
            [](const Ready&) { return std::string("ready"); },
        },
        value);
}

}  // namespace zuq::ai

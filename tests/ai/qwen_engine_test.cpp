// The local-model engine with the scripted runtime and a clock that the test moves by hand.

#include "ai/service/qwen_engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "tests/ai/scripted_runtime.hpp"
#include "tests/support/eventually.hpp"

namespace zuq::test {
namespace {

using ai::QwenEngine;
using namespace std::chrono_literals;

// Time moves only when the test says so; sleepers wake when their deadline is reached.
class ManualClock final : public QwenEngine::Clock {
  public:
    time_point now() const override {
        std::lock_guard hold(mutex_);
        return now_;
    }
    // Returns when advance() brings now_ to the deadline or when stop is requested, and does not
    // say which. started_ keeps growing while sleepers_ falls again, so a test can tell a replaced
    // sleep from one that is still the first.
    void sleepUntil(time_point deadline, std::stop_token stop) override {
        std::unique_lock hold(mutex_);
        ++sleepers_;
        ++started_;
        // Wakes waitSleeps(), which shares this condition variable with the sleepers.
        changed_.notify_all();
        changed_.wait(hold, stop, [&] { return now_ >= deadline; });
        --sleepers_;
        changed_.notify_all();
    }
    void advance(std::chrono::seconds by) {
        {
            std::lock_guard hold(mutex_);
            now_ += by;
        }
        changed_.notify_all();
    }
    // Waits until `started` sleeps have begun in all and exactly `sleeping` are still asleep.
    bool waitSleeps(int started, int sleeping) {
        // Both counts must match exactly, so a sleep too many makes this return false after 30
        // real seconds. With (0, 0) it returns at once if nothing has slept so far.
        std::unique_lock hold(mutex_);
        return changed_.wait_for(hold, 30s,
                                 [&] { return started_ == started && sleepers_ == sleeping; });
    }

  private:
    mutable std::mutex mutex_;
    // The _any variant is needed because std::condition_variable has no wait that takes a stop
    // token.
    std::condition_variable_any changed_;
    time_point now_{};
    int sleepers_ = 0;
    int started_ = 0;
};

// A loader the scripted runtime never calls.
class NoTokenizer final : public model_runtime::TokenizerLoader {
  public:
    std::expected<std::shared_ptr<const model_runtime::Tokenizer>, model_runtime::Error> load(
        const std::filesystem::path&) const override {
        return std::unexpected(model_runtime::Error{model_runtime::Error::Kind::tokenizer, "none"});
    }
};

// What the engine's callback delivers. The defaulted comparison looks at both fields, so a reply
// carrying both an answer and an error equals neither answered() nor failed().
struct Outcome {
    std::optional<std::string> answer;
    std::optional<std::string> error;
    bool operator==(const Outcome&) const = default;
};

Outcome answered(std::string text) {
    return Outcome{std::move(text), std::nullopt};
}
Outcome failed(std::string error) {
    return Outcome{std::nullopt, std::move(error)};
}

// GoogleTest finds this by argument-dependent lookup and uses it to show outcomes in failure
// messages.
void PrintTo(const Outcome& o, std::ostream* os) {
    *os << "(" << o.answer.value_or("none") << ", " << o.error.value_or("none") << ")";
}

// One request's reply, counted: a second reply is a fault.
struct Request {
    std::promise<Outcome> promise;
    // Shared so that get() can be called more than once. It must stay declared after promise, from
    // which it is initialised.
    std::shared_future<Outcome> future = promise.get_future().share();
    std::atomic<int> replies{0};

    Outcome get() {
        // Real time, not the manual clock: a reply that does not come turns into a failed
        // comparison instead of a hanging test.
        if (future.wait_for(30s) != std::future_status::ready) {
            return failed("(no reply)");
        }
        return future.get();
    }
};

class QwenEngineTest : public ::testing::Test {
  protected:
    std::shared_ptr<ScriptedRuntime> runtime = std::make_shared<ScriptedRuntime>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // Shared with the engine's readiness callback, so a test can flip it after the engine has been
    // built.
    std::shared_ptr<std::atomic<bool>> ready = std::make_shared<std::atomic<bool>>(true);
    const std::filesystem::path folder = "/models/qwen";
    // Declared last because its initialiser uses the members above.
    std::unique_ptr<QwenEngine> engine = std::make_unique<QwenEngine>(
        runtime, std::make_shared<NoTokenizer>(), [r = ready] { return r->load(); }, folder, clock);

    // Returns without waiting for the reply. The callback shares ownership of the request, so the
    // reply has somewhere to go even if the test has dropped its pointer or the engine is gone.
    std::shared_ptr<Request> start(std::string material = "material") {
        auto request = std::make_shared<Request>();
        engine->generate("instructions", std::move(material),
                         [request](std::optional<std::string> a, std::optional<std::string> e) {
                             // A second set_value would throw std::future_error inside the
                             // callback, so a later reply is just counted, for the tests that
                             // check replies.
                             if (request->replies.fetch_add(1) == 0) {
                                 request->promise.set_value(Outcome{std::move(a), std::move(e)});
                             }
                         });
        return request;
    }
    Outcome generate(std::string material = "material") {
        return start(std::move(material))->get();
    }
};

TEST_F(QwenEngineTest, fresh_engine_has_empty_partial_text) {
    EXPECT_EQ(engine->partial(), "");
}

TEST_F(QwenEngineTest, answer_is_streamed_pieces_and_stays_the_partial_text) {
    runtime->add(pieces({"こん", "にち", "は"}));
    EXPECT_EQ(generate(), answered("こんにちは"));
    EXPECT_EQ(engine->partial(), "こんにちは");
}

TEST_F(QwenEngineTest, not_ready_answers_at_once_and_leaves_a_running_generation_alone) {
    Script held = pieces({"a", "b"});
    // "a" is streamed, then the runtime blocks before piece 1 until release(), which leaves the
    // first generation running with a known text.
    held.holdBefore = 1;
    runtime->add(held);
    auto first = start();
    ASSERT_TRUE(runtime->waitHeld(1));
    ASSERT_TRUE(eventually([&] { return engine->partial() == "a"; }));

    ready->store(false);
    auto second = start();
    // Answered before generate returned.
    ASSERT_EQ(second->future.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(second->get(), failed("qwen-not-installed"));
    EXPECT_EQ(engine->partial(), "a");

    runtime->release();
    EXPECT_EQ(first->get(), answered("ab"));
    // One chat in all: the refused request did not reach the runtime.
    EXPECT_EQ(runtime->chats().size(), 1u);
}

TEST_F(QwenEngineTest, not_ready_schedules_no_unload_and_loads_nothing) {
    ready->store(false);
    EXPECT_EQ(generate(), failed("qwen-not-installed"));
    EXPECT_EQ(runtime->loads(), 0);
    EXPECT_TRUE(clock->waitSleeps(0, 0));
}

struct TrimCase {
    const char* name;
    std::vector<std::string> pieces;
    Outcome outcome;
};

class Trimming : public QwenEngineTest, public ::testing::WithParamInterface<TrimCase> {};

TEST_P(Trimming, reply_is_trimmed_while_partial_keeps_the_streamed_text) {
    const TrimCase& c = GetParam();
    runtime->add(pieces(c.pieces));
    EXPECT_EQ(generate(), c.outcome);
    std::string streamed;
    for (const auto& p : c.pieces) {
        streamed += p;
    }
    EXPECT_EQ(engine->partial(), streamed);
}

// In the first case the text streams as "\n\n答えです\n\n" and the answer is "答えです". U+3000, U+00A0,
// U+2028 and U+0085 count as space at the edges, but U+200B does not. A reply with nothing left
// after trimming is the error "qwen-empty".
INSTANTIATE_TEST_SUITE_P(
    Cases, Trimming,
    ::testing::Values(
        TrimCase{"surrounding_blank_lines", {"\n\n", "答え", "です\n", "\n"}, answered("答えです")},
        TrimCase{"inner_space_kept", {"  a \n b\t"}, answered("a \n b")},
        TrimCase{"whitespace_only", {" \n", "\t\r\n", " "}, failed("qwen-empty")},
        TrimCase{"unicode_spaces", {"\u3000\u00a0x\u2028\u0085"}, answered("x")},
        TrimCase{"unicode_spaces_only", {"\u3000", "\u2003\u2029"}, failed("qwen-empty")},
        TrimCase{"nothing_streamed", {}, failed("qwen-empty")},
        TrimCase{"zero_width_space_is_text", {"\u200b"}, answered("\u200b")},
        TrimCase{"multibyte_edges_kept", {"é ", " 語"}, answered("é  語")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QwenEngineTest, stream_failure_answers_its_description_and_keeps_the_text) {
    Script script = pieces({"a", "b", "c"});
    // Pieces 0 and 1 go out and the failure comes in place of piece 2, so the partial text is
    // "ab".
    script.failBefore = 2;
    script.failure = "the stream broke";
    runtime->add(script);
    EXPECT_EQ(generate(), failed("qwen-failed: the stream broke"));
    EXPECT_EQ(engine->partial(), "ab");
}

TEST_F(QwenEngineTest, load_failure_answers_its_description_and_still_schedules_the_unload) {
    runtime->failLoads("config.json is not valid JSON");
    EXPECT_EQ(generate(), failed("qwen-failed: config.json is not valid JSON"));
    // One sleep begun and still running: the countdown starts after a failed load too.
    EXPECT_TRUE(clock->waitSleeps(1, 1));
    runtime->failLoads(std::nullopt);
    runtime->add(pieces({"ok"}));
    EXPECT_EQ(generate(), answered("ok"));
    // The failed load left nothing to reuse, so the second request loaded again.
    EXPECT_EQ(runtime->loads(), 2);
}

class Cancelling : public QwenEngineTest, public ::testing::WithParamInterface<Script::OnCancel> {};

// Whether the runtime fails, ends quietly or keeps streaming once cancelled, the first request is
// answered "qwen-cancelled" and none of its later pieces reaches the text.
TEST_P(Cancelling, second_request_cancels_the_first_at_its_next_piece) {
    Script first = pieces({"a", "b"});
    first.holdBefore = 1;
    // With fail and endQuietly the hold ends as soon as the stop is requested. With ignore the
    // first response stays blocked until release() and then streams "b" after it was cancelled.
    first.onCancel = GetParam();
    runtime->add(first);
    runtime->add(pieces({"c"}));

    auto one = start();
    ASSERT_TRUE(runtime->waitHeld(1));
    ASSERT_TRUE(eventually([&] { return engine->partial() == "a"; }));
    auto two = start();
    // Comes before release(), so in the ignore case this also shows that the second request does
    // not wait for the first response to end.
    EXPECT_EQ(two->get(), answered("c"));
    runtime->release();
    EXPECT_EQ(one->get(), failed("qwen-cancelled"));
    // A late "b" from the first response would show up here as "cb" or "bc".
    EXPECT_EQ(engine->partial(), "c");
    // Cancelling keeps the model: the second request used the one already loaded.
    EXPECT_EQ(runtime->loads(), 1);
    EXPECT_EQ(one->replies.load() + two->replies.load(), 2);
}

INSTANTIATE_TEST_SUITE_P(Runtimes, Cancelling,
                         ::testing::Values(Script::OnCancel::fail, Script::OnCancel::endQuietly,
                                           Script::OnCancel::ignore),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names. The default branch stands for ignore and gives the lambda a
                             // return on every path.
                             switch (info.param) {
                                 case Script::OnCancel::fail:
                                     return "fails";
                                 case Script::OnCancel::endQuietly:
                                     return "ends_quietly";
                                 default:
                                     return "does_not_notice";
                             }
                         });

TEST_F(QwenEngineTest, unload_during_a_generation_cancels_it_and_the_next_request_loads_again) {
    Script held = pieces({"a", "b"});
    held.holdBefore = 1;
    // The runtime then reports a normal finish, so the expected "qwen-cancelled" cannot come from
    // a runtime error. No release() is needed, since the stop ends the hold.
    held.onCancel = Script::OnCancel::endQuietly;
    runtime->add(held);
    auto one = start();
    ASSERT_TRUE(runtime->waitHeld(1));
    engine->unload();
    EXPECT_EQ(one->get(), failed("qwen-cancelled"));
    // unload() keeps the text.
    EXPECT_EQ(engine->partial(), "a");

    runtime->add(pieces({"again"}));
    EXPECT_EQ(generate(), answered("again"));
    EXPECT_EQ(runtime->loads(), 2);
}

TEST_F(QwenEngineTest, model_is_dropped_300_seconds_after_the_last_generation_ended) {
    // One script serves all four generations, because the runtime repeats its last script when the
    // queue is empty.
    runtime->add(pieces({"x"}));
    ASSERT_EQ(generate(), answered("x"));
    // Wait for the sleep to begin before moving the clock. Its deadline, 300 s, is then already
    // fixed; advancing earlier could let it be counted from the later time.
    ASSERT_TRUE(clock->waitSleeps(1, 1));
    clock->advance(299s);
    EXPECT_EQ(generate(), answered("x"));
    EXPECT_EQ(runtime->loads(), 1) << "a request at 299 s finds the model loaded";

    // The countdown now runs from the end of that second generation.
    ASSERT_TRUE(clock->waitSleeps(2, 1));
    // The second generation ended at 299 s, so its deadline is 599 s and the clock now stands at
    // 598 s. The third ends there, which gives 898 s, and the last advance lands exactly on it.
    clock->advance(299s);
    EXPECT_EQ(generate(), answered("x"));
    EXPECT_EQ(runtime->loads(), 1);

    ASSERT_TRUE(clock->waitSleeps(3, 1));
    clock->advance(300s);
    // The drop happens on another thread once the sleeper wakes, so it is polled for. alive()
    // counts the containers that still exist.
    ASSERT_TRUE(eventually([&] { return runtime->alive() == 0; }));
    EXPECT_EQ(generate(), answered("x"));
    EXPECT_EQ(runtime->loads(), 2);
}

// A generation cancelled at 0 s ends then; the one that cancelled it runs until 200 s. The model
// stays loaded until 300 s after 200 s, not after 0 s.
TEST_F(QwenEngineTest, countdown_of_a_cancelled_generation_does_not_cut_the_next_one_short) {
    Script held = pieces({"a"});
    // Blocks before the first piece, so both generations stay open until they are cancelled or
    // released.
    held.holdBefore = 0;
    runtime->add(held);
    runtime->add(held);

    auto one = start();
    ASSERT_TRUE(runtime->waitHeld(1));
    auto two = start();
    EXPECT_EQ(one->get(), failed("qwen-cancelled"));
    // Holds are counted in total, so 2 means that the second generation has reached its own hold.
    ASSERT_TRUE(runtime->waitHeld(2));
    // The countdown of the cancelled generation, due at 300 s, starts while the other one is
    // running.
    ASSERT_TRUE(clock->waitSleeps(1, 1));
    clock->advance(200s);
    runtime->release();
    EXPECT_EQ(two->get(), answered("a"));
    // Two sleeps begun and one left: the countdown due at 500 s has replaced the one due at 300 s.
    ASSERT_TRUE(clock->waitSleeps(2, 1));
    // Stops first at 300 s, where the old countdown would have fired, then goes on to 499 s, one
    // second before the new one is due.
    clock->advance(100s);
    clock->advance(199s);
    // Without a new script the runtime would repeat the held one and block again.
    runtime->add(pieces({"d"}));
    EXPECT_EQ(generate(), answered("d"));
    EXPECT_EQ(runtime->loads(), 1);
}

TEST_F(QwenEngineTest, loads_are_not_serialised) {
    runtime->holdLoads(true);
    runtime->add(pieces({"first"}));
    runtime->add(pieces({"second"}));
    auto one = start();
    ASSERT_TRUE(runtime->waitLoadsStarted(1));
    auto two = start();
    // Both loads are blocked inside the runtime here, so the second can only have started if it
    // did not queue behind the first.
    EXPECT_TRUE(runtime->waitLoadsStarted(2)) << "the second load waited for the first";
    runtime->release();
    EXPECT_EQ(one->get(), failed("qwen-cancelled"));
    // The text is left open because the cancelled request may or may not take a script, which
    // decides whether this one gets "first" or "second".
    EXPECT_EQ(two->get().error, std::nullopt);
    EXPECT_EQ(runtime->loads(), 2);
}

TEST_F(QwenEngineTest, generation_stops_at_1600_tokens_and_answers_normally) {
    // The scripted runtime counts a piece as a token and reports the token limit after 1600 of
    // these 1700. The engine must treat that finish as a normal answer.
    runtime->add(pieces(std::vector<std::string>(1700, "x")));
    EXPECT_EQ(generate(), answered(std::string(1600, 'x')));
}

TEST_F(QwenEngineTest, runtime_gets_the_folder_the_settings_and_the_material) {
    runtime->add(pieces({"x"}));
    ASSERT_EQ(generate("資料"), answered("x"));
    ASSERT_EQ(runtime->folders(), std::vector<std::filesystem::path>{folder});
    const auto chats = runtime->chats();
    ASSERT_EQ(chats.size(), 1u);
    const model_runtime::ChatRequest& chat = chats[0];
    EXPECT_EQ(chat.instructions, "instructions");
    EXPECT_EQ(chat.message, "資料");
    // The extra parentheses keep the macro from splitting its argument at the comma inside the
    // braces.
    EXPECT_EQ(chat.additionalContext, (model_runtime::Value{{"enable_thinking", false}}));
    const model_runtime::GenerateParameters& p = chat.parameters;
    EXPECT_EQ(p.maxTokens, 1600);
    EXPECT_FLOAT_EQ(p.temperature, 0.6f);
    EXPECT_FLOAT_EQ(p.topP, 1.0f);
    EXPECT_EQ(p.topK, 0);
    EXPECT_FLOAT_EQ(p.minP, 0.0f);
    // The penalties are left unset, although their context sizes still carry a value.
    EXPECT_EQ(p.repetitionPenalty, std::nullopt);
    EXPECT_EQ(p.repetitionContextSize, 20);
    EXPECT_EQ(p.presencePenalty, std::nullopt);
    EXPECT_EQ(p.presenceContextSize, 20);
    EXPECT_EQ(p.frequencyPenalty, std::nullopt);
    EXPECT_EQ(p.frequencyContextSize, 20);
    EXPECT_EQ(p.maxKVSize, std::nullopt);
    EXPECT_EQ(p.kvBits, std::nullopt);
    EXPECT_EQ(p.kvScheme, std::nullopt);
    EXPECT_EQ(p.kvGroupSize, 64);
    EXPECT_EQ(p.quantizedKVStart, 0);
    EXPECT_EQ(p.seed, std::nullopt);
}

// Requests from many threads at once: each is answered exactly once, only the one stored last
// runs to its end, and the text holds that one's pieces alone. The model's loads wait until every
// request has been made, so that no generation can end before a later request arrives.
TEST_F(QwenEngineTest, simultaneous_requests_never_both_run_and_append) {
    Script script;
    for (int i = 0; i < 40; ++i) {
        script.pieces.push_back(ScriptedPiece{"x"});
    }
    // Cancelled responses go on streaming all 40 pieces, so keeping them out of the text is up to
    // the engine alone.
    script.onCancel = Script::OnCancel::ignore;
    runtime->add(script);
    runtime->holdLoads(true);

    constexpr int count = 8;
    std::vector<std::shared_ptr<Request>> requests(count);
    {
        std::vector<std::jthread> callers;
        std::atomic<bool> go{false};
        for (int i = 0; i < count; ++i) {
            callers.emplace_back([&, i] {
                while (!go.load()) {
                    std::this_thread::yield();
                }
                // Each thread writes its own element of a vector that does not change size, so no
                // lock is needed.
                requests[i] = start();
            });
        }
        go.store(true);
    }
    // The callers have been joined by now, so all eight requests exist before the first load may
    // finish.
    runtime->release();
    int answers = 0;
    int cancelled = 0;
    for (auto& r : requests) {
        const Outcome o = r->get();
        // An outcome of neither kind is counted nowhere and so breaks the expected 1 and 7.
        if (o == answered(std::string(40, 'x'))) {
            ++answers;
        } else if (o == failed("qwen-cancelled")) {
            ++cancelled;
        }
    }
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(cancelled, count - 1);
    EXPECT_EQ(engine->partial(), std::string(40, 'x'));
    for (auto& r : requests) {
        EXPECT_EQ(r->replies.load(), 1);
    }
}

TEST_F(QwenEngineTest, destroying_the_engine_cancels_its_generation_and_waits_for_it) {
    Script held = pieces({"a"});
    held.holdBefore = 0;
    runtime->add(held);
    auto one = start();
    ASSERT_TRUE(runtime->waitHeld(1));
    // Nothing releases the hold, so the generation can end only through the stop that the
    // destructor requests. The reply is read afterwards from the request, which does not depend on
    // the engine.
    engine.reset();
    EXPECT_EQ(one->get(), failed("qwen-cancelled"));
}

}  // namespace
}  // namespace zuq::test

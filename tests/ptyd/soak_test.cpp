// Reliability of the zuq-ptyd program under load: many clients open sessions, make them flood
// output, drop their connections, come back and take sessions over (their own and each other's)
// for a bounded time. Afterwards every session's output must be exactly what it produced (no byte
// lost, doubled or reordered across take-overs), a fresh take-over must replay the last mebibyte
// of it, and once the sessions are closed the daemon must hold no more descriptors and threads
// than before and still answer.
//
// ZUQ_SOAK_SECONDS sets the flooding time (default 3).

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/daemon_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zuq::test::DaemonProcess;
using zuq::test::eventually;
using zuq::test::FrameClient;
using zuq_proto::Method;
using zuq_proto::Value;

// Sanitizer builds of the daemon are several times slower; fewer sessions keep the soak bounded.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kClients = 8;
constexpr int kSessionsPerClient = 5;
#else
constexpr int kClients = 20;
constexpr int kSessionsPerClient = 10;
#endif

constexpr std::size_t kRetained = 0x100000;  // what a session keeps of its output

// Each session runs this: with echo off it says "ready", then for every input line holding a
// number n it prints the next n lines of the sequence "L1", "L2", ... So the whole output of a
// session that was asked for x lines is known: produced(x). The line "end" is answered with
// kEnd, once everything asked for before it has been printed.
constexpr const char* kProducer =
    "#!/bin/sh\n"
    "stty -echo\n"
    "echo ready\n"
    "i=0\n"
    "while read -r n; do\n"
    "  case $n in\n"
    "    end) echo end ;;\n"
    "    *) seq -f 'L%.0f' $((i+1)) $((i+n)); i=$((i+n)) ;;\n"
    "  esac\n"
    "done\n";

constexpr std::string_view kEnd = "end\r\n";

std::string produced(long lines) {
    std::string out = "ready\r\n";
    for (long i = 1; i <= lines; ++i) {
        out += 'L';
        out += std::to_string(i);
        out += "\r\n";
    }
    return out;
}

// Follows one session's output as one connection receives it and checks that its lines follow
// each other: "ready" only first, then L<n+1> after L<n>. The first line may be cut (a replay
// starts where the retained text starts); it only fixes where the count continues.
//
// After a list reply, one replay of the session may still start over: the reply goes out before
// the take-over, so live output of a session this connection held can come first, when another
// connection takes the session in between and this one takes it back with a replay.
class StreamCheck {
public:
    void feed(std::string_view text) {
        if (replay_allowed_ && replay_starts(text)) {
            replay_allowed_ = false;
            partial_.clear();
            first_ = true;
            last_ = -1;
        }
        partial_.append(text);
        std::size_t start = 0;
        for (std::size_t end; (end = partial_.find("\r\n", start)) != std::string::npos; start = end + 2) {
            line(std::string_view(partial_).substr(start, end - start));
        }
        partial_.erase(0, start);
    }

    const std::string& fault() const { return fault_; }

    // A list reply: the next replay of this session may start over.
    void allow_replay() { replay_allowed_ = true; }

private:
    // Whether `text` is the start of a replay rather than the next live output: replays start
    // with "ready" or at a whole line that does not continue the count (live output would first
    // finish a cut line).
    bool replay_starts(std::string_view text) const {
        if (text.starts_with("ready\r\n")) {
            return true;
        }
        if (text.empty() || text[0] != 'L') {
            return false;
        }
        if (!partial_.empty()) {
            return true;
        }
        long n = -1;
        const auto end = text.find("\r\n");
        return end != std::string_view::npos &&
               std::from_chars(text.data() + 1, text.data() + end, n).ec == std::errc{} &&
               last_ >= 0 && n <= last_;
    }

    void line(std::string_view l) {
        long n = -1;
        if (l == "ready") {
            n = 0;
        } else if (l.size() > 1 && l[0] == 'L') {
            if (std::from_chars(l.data() + 1, l.data() + l.size(), n).ec != std::errc{}) {
                n = -1;
            }
        }
        if (first_) {
            first_ = false;
            last_ = n;  // -1 when cut: the next line sets the count
            return;
        }
        if (n < 0 || (n == 0 && last_ != -1) || (last_ >= 0 && n != last_ + 1)) {
            if (fault_.empty()) {
                fault_ = "after line " + std::to_string(last_) + " came \"" + std::string(l) + "\"";
            }
        }
        last_ = n;
    }

    std::string partial_;
    bool replay_allowed_ = false;
    bool first_ = true;
    long last_ = -1;
    std::string fault_;
};

struct Session {
    std::string id;
    pid_t pid = 0;
    long confirmed = 0;    // lines asked for and answered
    long unconfirmed = 0;  // lines asked for on a connection that ended before the answer
};

class SoakTest : public ::testing::Test {
protected:
    void TearDown() override {
        daemon_.reset();
        for (const auto& s : sessions_) {
            if (s.pid > 0) {
                ::kill(-s.pid, SIGKILL);
            }
        }
    }

    void fault(std::string text) {
        std::lock_guard lock(faults_mutex_);
        if (faults_.size() < 20) {
            faults_.push_back(std::move(text));
        }
    }

    std::string socket_path() const { return dir_ / "d/run/ptyd.sock"; }

    // Reads frames, feeding pty_output to the connection's checks, until the response `id`
    // arrives (none when `id` is empty); none on timeout or when the daemon closed the connection.
    std::optional<zuq_proto::Response> pump(FrameClient& c, std::map<std::string, StreamCheck>& checks,
                                            const std::string& id, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || c.closed()) {
                return std::nullopt;
            }
            auto frame = c.read(left);
            if (!frame) {
                return std::nullopt;
            }
            if (auto* response = std::get_if<zuq_proto::Response>(&frame->message)) {
                if (response->id.starts_with("list")) {
                    // Sessions taken over now start with their replay; those already here go
                    // on. Either way each stream's next line is where its count continues.
                    restart(checks);
                }
                if (!id.empty() && response->id == id) {
                    return std::move(*response);
                }
            } else if (auto* event = std::get_if<zuq_proto::Event>(&frame->message)) {
                if (event->event == "pty_output") {
                    checks[event->data["session"].get<std::string>()].feed(
                        event->data["data"].get_ref<const std::string&>());
                } else {
                    fault("unexpected event " + event->event);
                }
            }
        }
    }

    void restart(std::map<std::string, StreamCheck>& checks) {
        for (auto& [id, check] : checks) {
            if (!check.fault().empty()) {
                fault(id + ": " + check.fault());
            }
            check = StreamCheck();
            check.allow_replay();
        }
    }

    void close_checked(std::optional<FrameClient>& c, std::map<std::string, StreamCheck>& checks) {
        for (const auto& [id, check] : checks) {
            if (!check.fault().empty()) {
                fault(id + ": " + check.fault());
            }
        }
        checks.clear();
        c.reset();
    }

    // Opens the client's sessions on `c` and waits until each has said "ready".
    bool open_sessions(std::optional<FrameClient>& c, std::map<std::string, StreamCheck>& checks,
                       const std::string& own, std::vector<Session>& mine) {
        if (auto first = FrameClient::connect(socket_path())) {
            c.emplace(std::move(*first));
        }
        if (!c || !c->hello({own})) {
            fault(own + ": no first connection");
            return false;
        }
        for (auto& s : mine) {
            auto r = c->call("o", Method::PtyOpen,
                             Value{{"shell", producer_}, {"cwd", dir_.path().string()},
                                   {"cols", 80}, {"rows", 24}, {"owner", own}});
            if (!r || !r->ok) {
                fault(own + ": pty_open failed");
                return false;
            }
            s.id = (*r->result)["session"].get<std::string>();
            s.pid = (*r->result)["pid"].get<pid_t>();
        }
        // Nothing may be typed before the producers have turned echo off.
        std::map<std::string, std::string> seen;
        std::size_t ready = 0;
        while (ready < mine.size()) {
            auto event = c->next_event(120s);
            if (!event) {
                fault(own + ": only " + std::to_string(ready) + " sessions became ready");
                return false;
            }
            const std::string id = event->data["session"].get<std::string>();
            const auto& data = event->data["data"].get_ref<const std::string&>();
            checks[id].feed(data);
            const bool before = seen[id].find("ready\r\n") != std::string::npos;
            seen[id] += data;
            ready += !before && seen[id].find("ready\r\n") != std::string::npos ? 1 : 0;
        }

        return true;
    }

    // One client's life: opens its sessions, waits for every other client to have done the same,
    // then floods, reconnects and steals at random.
    void client_loop(int k, std::vector<Session>& mine, std::chrono::seconds flooding) {
        std::mt19937 rng(1234 + k);
        const std::string own = 'c' + std::to_string(k);
        std::map<std::string, StreamCheck> checks;
        std::optional<FrameClient> c;
        const bool opened = open_sessions(c, checks, own, mine);
        all_ready_.arrive_and_wait();
        if (!opened) {
            return;
        }

        long request = 0;
        const auto end = std::chrono::steady_clock::now() + flooding;
        while (std::chrono::steady_clock::now() < end) {
            if (!c || c->closed()) {
                ++dropped_;
                close_checked(c, checks);
                if (!come_back(c, checks, own)) {
                    fault(own + ": could not come back");
                    return;
                }
                continue;
            }
            const int roll = static_cast<int>(rng() % 100);
            if (roll < 80) {
                Session& s = mine[rng() % mine.size()];
                // Now and then a burst that alone is more than the session retains.
                const long n = rng() % 50 == 0 ? 150000 : 20 + static_cast<long>(rng() % 800);
                const std::string id = 'i' + std::to_string(++request);
                c->send_request(id, Method::PtyPlaceInput,
                                Value{{"session", s.id}, {"data", std::to_string(n) + "\n"}});
                auto r = pump(*c, checks, id, 60s);
                if (!r) {
                    s.unconfirmed += n;  // the connection ended: the input may or may not be in
                } else if (!r->ok) {
                    fault(own + ": pty_place_input refused");
                } else {
                    s.confirmed += n;
                }
            } else if (roll < 90) {
                // Leave and come back: the new connection takes this client's sessions over.
                close_checked(c, checks);
                if (!come_back(c, checks, own)) {
                    fault(own + ": could not come back");
                    return;
                }
            } else if (roll < 95) {
                // Take another client's sessions over too; its output now comes here.
                const std::string other = 'c' + std::to_string(rng() % kClients);
                if (!c->hello({own, other})) {
                    continue;  // the connection ended meanwhile; handled above
                }
                pump_call(*c, checks, Method::PtyList, Value());
            } else {
                pump(*c, checks, "", 20ms);
            }
        }
        close_checked(c, checks);
    }

    // A new connection for `own` that has taken over its sessions.
    bool come_back(std::optional<FrameClient>& c, std::map<std::string, StreamCheck>& checks,
                   const std::string& own) {
        c.reset();
        if (auto fresh = FrameClient::connect(socket_path())) {
            c.emplace(std::move(*fresh));
        }
        return c && c->hello({own}) && pump_call(*c, checks, Method::PtyList, Value());
    }

    bool pump_call(FrameClient& c, std::map<std::string, StreamCheck>& checks, Method method,
                   Value params) {
        const std::string id = std::string(method == Method::PtyList ? "list" : "m") +
                               std::to_string(++calls_);
        return c.send_request(id, method, std::move(params)) && pump(c, checks, id, 60s).has_value();
    }

    zuq::test::TempDir dir_;
    std::string producer_;
    std::unique_ptr<DaemonProcess> daemon_;
    std::vector<Session> sessions_;
    std::mutex faults_mutex_;
    std::vector<std::string> faults_;
    std::latch all_ready_{kClients};
    std::atomic<int> dropped_{0};
    std::atomic<long> calls_{0};
};

TEST_F(SoakTest, sessions_keep_their_output_exactly_and_the_daemon_leaks_nothing) {
    const char* env_seconds = std::getenv("ZUQ_SOAK_SECONDS");
    const int seconds = env_seconds && *env_seconds ? std::atoi(env_seconds) : 3;
    producer_ = dir_ / "producer.sh";
    std::ofstream(producer_) << kProducer;
    fs::permissions(producer_, fs::perms::owner_all);

    daemon_ = std::make_unique<DaemonProcess>(
        ZUQ_PTYD_BINARY, DaemonProcess::Options{.env = {{"ZUQ_DATA_DIR", dir_ / "d"}}});
    ASSERT_TRUE(daemon_->wait_started(socket_path())) << daemon_->stderr_text();
    std::size_t connected_threads = 0;
    {
        auto warm = FrameClient::connect(socket_path());
        ASSERT_TRUE(warm && warm->hello());
        connected_threads = daemon_->threads();
    }
    // What the idle daemon holds, once the warm-up connection's two threads (its reader and its
    // writer, both running once hello is answered) have ended: by then the connection's
    // descriptors are closed too.
    ASSERT_TRUE(eventually([&] { return daemon_->threads() == connected_threads - 2; }, 120s))
        << daemon_->threads() << " threads, " << connected_threads << " while connected";
    const std::size_t tasks_before = daemon_->threads();
    const std::size_t fds_before = daemon_->descriptors();

    // --- flooding ---
    sessions_.resize(kClients * kSessionsPerClient);
    const auto started = std::chrono::steady_clock::now();
    {
        std::vector<std::jthread> clients;
        for (int k = 0; k < kClients; ++k) {
            clients.emplace_back([this, k, seconds] {
                std::vector<Session> mine(kSessionsPerClient);
                client_loop(k, mine, std::chrono::seconds(seconds));
                std::lock_guard lock(faults_mutex_);
                std::copy(mine.begin(), mine.end(), sessions_.begin() + k * kSessionsPerClient);
            });
        }
    }
    for (const auto& f : faults_) {
        ADD_FAILURE() << f;
    }
    ASSERT_TRUE(faults_.empty());
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    long asked = 0;
    for (const auto& s : sessions_) {
        ASSERT_FALSE(s.id.empty());
        asked += s.confirmed;
    }
    std::cout << "soak: " << sessions_.size() << " sessions, " << kClients << " clients, "
              << took.count() << " ms, " << asked << " lines, " << dropped_ << " connections dropped by "
              << "the daemon" << std::endl;

    // --- everything each session produced reaches a client that takes all of them over ---
    std::set<std::string> all_owners;
    for (int k = 0; k < kClients; ++k) {
        all_owners.insert('c' + std::to_string(k));
    }
    // Every connection of the flood has ended, so no input is still on its way to a session:
    // what remains are the sessions' reader threads.
    ASSERT_TRUE(eventually([&] { return daemon_->threads() == tasks_before + sessions_.size(); }, 120s))
        << daemon_->threads() << " threads, " << tasks_before << " before";
    std::map<std::string, long> final_lines;
    {
        auto c = FrameClient::connect(socket_path());
        ASSERT_TRUE(c && c->hello({all_owners.begin(), all_owners.end()}));
        auto listed = c->call("l", Method::PtyList, nullptr, 120s);
        ASSERT_TRUE(listed && listed->ok);
        ASSERT_EQ((*listed->result)["sessions"].size(), sessions_.size());
        // Each session answers "end" after everything it was asked before: its output is whole
        // once that answer has arrived.
        for (const auto& s : sessions_) {
            auto r = c->call("e", Method::PtyPlaceInput, Value{{"session", s.id}, {"data", "end\n"}}, 120s);
            ASSERT_TRUE(r && r->ok) << s.id;
        }

        std::map<std::string, std::string> text;
        std::set<std::string> finished;
        while (finished.size() < sessions_.size()) {
            auto event = c->next_event(120s);
            ASSERT_TRUE(event) << finished.size() << " of " << sessions_.size() << " sessions ended their output";
            if (event->event != "pty_output") {
                continue;
            }
            const std::string id = event->data["session"].get<std::string>();
            std::string& t = text[id];
            t += event->data["data"].get_ref<const std::string&>();
            if (t.ends_with(kEnd)) {
                t.resize(t.size() - kEnd.size());
                finished.insert(id);
            }
        }

        for (const auto& s : sessions_) {
            SCOPED_TRACE(s.id);
            const std::string& t = text[s.id];
            // The last complete line is the count the session reached.
            long x = 0;
            if (t.size() >= 2 && t.ends_with("\r\n")) {
                const std::size_t from = t.rfind("\r\n", t.size() - 3);
                const std::string_view last(t.data() + (from == std::string::npos ? 0 : from + 2),
                                            t.size() - 2 - (from == std::string::npos ? 0 : from + 2));
                if (last.starts_with("L")) {
                    std::from_chars(last.data() + 1, last.data() + last.size(), x);
                }
            }
            EXPECT_GE(x, s.confirmed);
            EXPECT_LE(x, s.confirmed + s.unconfirmed);
            const std::string whole = produced(x);
            ASSERT_LE(t.size(), whole.size());
            EXPECT_TRUE(whole.compare(whole.size() - t.size(), t.size(), t) == 0)
                << "what arrived is not the end of what was produced";
            final_lines[s.id] = x;
        }
    }

    // --- a fresh take-over replays what each session retains: the end of its output, all of it
    // up to a mebibyte, otherwise just under a mebibyte starting at a line ---
    {
        auto c = FrameClient::connect(socket_path());
        ASSERT_TRUE(c && c->hello({all_owners.begin(), all_owners.end()}));
        auto listed = c->call("list", Method::PtyList, nullptr, 120s);
        ASSERT_TRUE(listed && listed->ok);
        // The replays are queued before the connection reads its next request, and the sessions
        // print nothing more: everything before the next reply is the replays, whole.
        auto marker = c->call("m", Method::TabsList, nullptr, 120s);
        ASSERT_TRUE(marker);
        std::map<std::string, std::string> got;
        while (auto frame = c->read(0ms)) {
            const auto* event = std::get_if<zuq_proto::Event>(&frame->message);
            ASSERT_TRUE(event);
            got[event->data["session"].get<std::string>()] += event->data["data"].get_ref<const std::string&>();
        }
        for (const auto& [id, x] : final_lines) {
            SCOPED_TRACE(id);
            const std::string whole = produced(x) + std::string(kEnd);
            const std::string& replay = got[id];
            ASSERT_LE(replay.size(), std::min(whole.size(), kRetained));
            EXPECT_TRUE(whole.compare(whole.size() - replay.size(), replay.size(), replay) == 0)
                << "the replay is not the end of the output";
            if (whole.size() <= kRetained) {
                EXPECT_EQ(replay.size(), whole.size());
            } else {
                EXPECT_GE(replay.size(), kRetained - 4097);
                EXPECT_EQ(whole[whole.size() - replay.size() - 1], '\n') << "not cut at a line";
            }
        }

        // Close every session, then the daemon must be back to what it held before.
        for (const auto& s : sessions_) {
            auto r = c->call("c", Method::PtyClose, Value{{"session", s.id}}, 60s);
            EXPECT_TRUE(r && r->ok) << s.id;
        }
    }
    EXPECT_TRUE(eventually([&] { return daemon_->threads() <= tasks_before; }, 120s))
        << daemon_->threads() << " threads, " << tasks_before << " before";
    EXPECT_TRUE(eventually([&] { return daemon_->descriptors() <= fds_before; }, 120s))
        << daemon_->descriptors() << " descriptors, " << fds_before << " before";

    auto c = FrameClient::connect(socket_path());
    ASSERT_TRUE(c && c->hello({all_owners.begin(), all_owners.end()}));
    auto listed = c->call("l", Method::PtyList);
    ASSERT_TRUE(listed && listed->ok);
    EXPECT_EQ((*listed->result)["sessions"].size(), 0u);
    EXPECT_TRUE(daemon_->running());

    // Only the start line, and that of a connection whose writer gave up on a slow client. A
    // client that left with answers unread (which resets the connection) is no error.
    std::istringstream log(daemon_->stderr_text());
    std::string line;
    while (std::getline(log, line)) {
        EXPECT_TRUE(line == "zuq-ptyd: " + socket_path() ||
                    line == "zuq-ptyd: writer スレッドが終了しています")
            << line;
    }
}

}  // namespace

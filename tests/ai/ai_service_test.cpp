// The ZUQAIService program as a host meets it: started on demand, over real sockets.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/xpc/frame.hpp"
#include "platform/xpc/paths.hpp"
#include "platform/xpc/socket.hpp"
#include "tests/ai/ai_test_host.hpp"
#include "tests/ai/peer_uid.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/scoped_env.hpp"

namespace zuq::test {
namespace {

using namespace std::chrono_literals;

// Runs the real service binary and checks what can be seen from outside: replies, standard error,
// process ids, exit statuses and the state that /proc shows. A test's clients and raw links meet
// at the one socket of its environment, so they reach the same service process. Where a request
// must be in flight, the scripted host holds its answer to the tab question: wait_held tells that
// the service has asked, release_tabs lets it go on. Several tests end with one more plain
// request, to show that the service outlived the trouble.
class ServiceTest : public ::testing::Test {
  protected:
    ServiceEnvironment env{ZUQ_AI_SERVICE_BIN};
    std::shared_ptr<ScriptedHost> host = std::make_shared<ScriptedHost>();
};

// Starts the service binary directly with its standard error on a pipe.
struct DirectService {
    // Stays -1 when no pipe could be made, which is also what a failed fork returns, so one check
    // for a positive pid covers both.
    pid_t pid = -1;
    base::Fd err;

    DirectService() {
        int fds[2];
        // Both ends close at exec, but the copy that dup2 puts on standard error does not carry
        // the flag, so the service holds the write end there alone. The parent closes its own
        // write end after the fork; otherwise read_all would see no end of file and would run to
        // its limit.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        err = base::Fd(fds[0]);
        pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], STDERR_FILENO);
            ::execl(ZUQ_AI_SERVICE_BIN, ZUQ_AI_SERVICE_BIN, nullptr);
            ::_exit(127);
        }
        ::close(fds[1]);
    }
    // Everything written to standard error until the program ends or `limit` passes.
    std::string read_all(std::chrono::milliseconds limit) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Taken anew in each round, so the limit covers the whole read and not every single
            // wait. The cast cuts to whole milliseconds: 0.4 ms left counts as 0 and ends the
            // read.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{err.get(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return out;
            }
            char buf[256];
            const ssize_t n = ::read(err.get(), buf, sizeof(buf));
            // Zero is the end of file, which comes once the program has ended and no write end is
            // open. The caller gets the same text whether the end or the limit came first.
            if (n <= 0) {
                return out;
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Reads up to the first line feed.
    std::string read_line() {
        std::string out;
        char c;
        // One byte at a time, so that nothing behind the line feed is taken out of the pipe: a
        // later read_all must still find it.
        while (::read(err.get(), &c, 1) == 1) {
            out += c;
            if (c == '\n') {
                break;
            }
        }
        return out;
    }
    // Waits without a limit, so call it when the program is known to be ending. It returns the raw
    // status, to be read with WIFEXITED and its kin.
    int wait() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return status;
    }
};

TEST_F(ServiceTest, start_line_is_the_only_output_and_precedes_serving) {
    DirectService first;
    ASSERT_GT(first.pid, 0);
    const std::string line = first.read_line();
    EXPECT_EQ(line, "[ai] pid=" + std::to_string(first.pid) + " service=dev.zuq.ZUQAIService\n");
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[ai\] pid=[1-9][0-9]* service=\S+\n)")));

    // The first copy serves now. A second one leaves at once without a word, because the service
    // already runs.
    TestClient client(env, host);
    ASSERT_EQ(client.one("partial"), "");
    // The client was made after the start line had been read; the equal pid shows that it reached
    // this copy and did not start one of its own.
    EXPECT_EQ(client.service_pid(), first.pid);
    DirectService second;
    EXPECT_EQ(second.read_all(10s), "");
    const int status = second.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    ::kill(first.pid, SIGKILL);
    // The pipe has kept whatever was written since the start line, so an empty result here covers
    // the rest of the first copy's life.
    EXPECT_EQ(first.read_all(10s), "");
    first.wait();
}

TEST_F(ServiceTest, on_device_request_is_unavailable_before_any_host_question) {
    // With a tab on offer, an empty list of questions shows that the service gave up before
    // asking, not that it had nothing to ask about.
    host->tabs = {"tab"};
    TestClient client(env, host);
    const Generation g = client.generate("質問");
    ASSERT_TRUE(g.answered);
    EXPECT_EQ(g.text, std::nullopt);
    EXPECT_EQ(g.error, "model-unavailable");
    EXPECT_TRUE(host->questions().empty());
}

struct QuestionCase {
    const char* name;
    std::vector<std::string> tabs;
    std::vector<std::string> questions;
};

class LocalRequestQuestions : public ServiceTest,
                              public ::testing::WithParamInterface<QuestionCase> {};

// The material is gathered even though no model is installed, unlike the on-device request above,
// which ends before the first question.
TEST_P(LocalRequestQuestions, asks_in_order_then_answers_not_installed) {
    host->tabs = GetParam().tabs;
    host->page = "page";
    host->logs = "logs";
    TestClient client(env, host);
    const Generation g = client.generateQwen("q");
    ASSERT_TRUE(g.answered);
    EXPECT_EQ(g.text, std::nullopt);
    EXPECT_EQ(g.error, "qwen-not-installed");
    EXPECT_EQ(host->questions(), GetParam().questions);
}

// The spaces around the first tab's name must survive: "  first tab " is asked for as it stands,
// with both leading spaces after the colon. An empty first name ends the questions after listTabs,
// even though a second tab follows.
INSTANTIATE_TEST_SUITE_P(
    Tabs, LocalRequestQuestions,
    ::testing::Values(QuestionCase{"first_tab_only_unchanged",
                                   {"  first tab ", "second"},
                                   {"listTabs", "readPage:  first tab ", "readLogs:  first tab "}},
                      QuestionCase{"no_tabs", {}, {"listTabs"}},
                      QuestionCase{
                          "empty_first_tab_ends_the_questions", {"", "second"}, {"listTabs"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceTest, fresh_service_has_no_partial_text_and_no_model) {
    TestClient client(env, host);
    EXPECT_EQ(client.one("partial"), "");
    // (A fetch starts a download: see ai_local_model_test.)
    for (const char* selector : {"modelStatus", "modelStop", "modelErase"}) {
        // With no download to stop and no model to erase, both selectors answer just as the status
        // does. The pattern takes 0 or a number without leading zeros.
        const auto status = client.one(selector);
        ASSERT_TRUE(status) << selector;
        EXPECT_TRUE(std::regex_match(*status, std::regex("missing:(0|[1-9][0-9]*)")))
            << selector << ": " << *status;
    }
}

TEST_F(ServiceTest, host_that_exports_nothing_is_accepted_and_never_asked) {
    TestClient client(env, nullptr);
    const Generation g = client.generateQwen("q");
    ASSERT_TRUE(g.answered);
    EXPECT_EQ(g.error, "qwen-not-installed");
}

TEST_F(ServiceTest, requests_on_one_connection_wait_on_the_host_together) {
    host->hold_tabs = true;
    TestClient client(env, host);
    // Guards done, since a reply may come in while the test is looking at the list.
    std::mutex m;
    std::vector<Generation> done;
    for (int i = 0; i < 3; ++i) {
        client.start(true, "q", [&](Generation g) {
            std::lock_guard lock(m);
            done.push_back(std::move(g));
        });
    }
    // All three tasks wait on the host at once, and the connection still serves.
    ASSERT_TRUE(host->wait_held(3));
    EXPECT_EQ(client.one("partial"), "");
    host->release_tabs();
    // Up to 3000 rounds of 10 ms, about 30 s. The lock is let go before each sleep, or the
    // callbacks could not add their answers.
    for (int i = 0; i < 3000; ++i) {
        {
            std::lock_guard lock(m);
            if (done.size() == 3) {
                break;
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(m);
    ASSERT_EQ(done.size(), 3u);
    for (const auto& g : done) {
        EXPECT_EQ(g.error, "qwen-not-installed");
    }
}

TEST_F(ServiceTest, requests_on_several_connections_run_in_parallel) {
    // Each client gets a host of its own, so that the two requests can be held and let go
    // independently.
    auto other = std::make_shared<ScriptedHost>();
    host->hold_tabs = true;
    other->hold_tabs = true;
    TestClient a(env, host);
    TestClient b(env, other);
    std::promise<Generation> pa, pb;
    a.start(true, "a", [&](Generation g) { pa.set_value(std::move(g)); });
    b.start(true, "b", [&](Generation g) { pb.set_value(std::move(g)); });
    ASSERT_TRUE(host->wait_held(1));
    ASSERT_TRUE(other->wait_held(1));
    // One process serves both connections; two services side by side would also pass the waits
    // above.
    EXPECT_EQ(a.service_pid(), b.service_pid());
    // The request started last is let go first. Its answer has to arrive while the other is still
    // held, which a service working through requests one by one could not manage.
    other->release_tabs();
    auto fb = pb.get_future();
    ASSERT_EQ(fb.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(fb.get().error, "qwen-not-installed");
    host->release_tabs();
    auto fa = pa.get_future();
    ASSERT_EQ(fa.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(fa.get().error, "qwen-not-installed");
}

TEST_F(ServiceTest, killed_service_fails_the_pending_reply_and_the_next_request_restarts_it) {
    host->hold_tabs = true;
    TestClient client(env, host);
    std::promise<Generation> pending;
    client.start(true, "q", [&](Generation g) { pending.set_value(std::move(g)); });
    // The request must have reached the service before the kill, so that what breaks is a pending
    // reply and not a connection attempt.
    ASSERT_TRUE(host->wait_held(1));
    const pid_t first = client.service_pid();
    ASSERT_GT(first, 0);
    kill_and_wait(first);

    auto f = pending.get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    const Generation g = f.get();
    // A lost reply is neither a text nor an error from the service: both stay empty and the
    // failure alone tells what happened.
    EXPECT_EQ(g.text, std::nullopt);
    EXPECT_EQ(g.error, std::nullopt);
    ASSERT_TRUE(g.failure);
    EXPECT_NE(g.failure->find("interrupted"), std::string::npos) << *g.failure;

    host->release_tabs();  // the answer to the dead service goes nowhere
    EXPECT_EQ(client.one("partial"), "");
    EXPECT_GT(client.service_pid(), 0);
    EXPECT_NE(client.service_pid(), first);
}

// What /proc shows of one thread of another process.
class ThreadView {
  public:
    ThreadView(pid_t pid, pid_t tid)
        : pid_(pid), dir_("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/") {}

    // The system call the thread is blocked in, with its arguments; empty while it runs.
    std::vector<unsigned long> blocked_in() const {
        std::ifstream in(dir_ + "syscall");
        std::string word;
        std::vector<unsigned long> call;
        // The file holds the call's number in decimal and then its arguments in hexadecimal, which
        // base 0 reads alike. On x86-64, "230 0x1 0x0 0x7ffc10" gives 230 in call[0], the flags 0
        // in call[2] and an address in call[3]. An unreadable file gives an empty list, as a
        // running thread does.
        while (in >> word && word != "running") {
            call.push_back(std::stoul(word, nullptr, 0));
        }
        return call;
    }
    // Nanoseconds the thread has run on a processor.
    std::uint64_t cpu_ns() const {
        std::ifstream in(dir_ + "schedstat");
        std::uint64_t ns = 0;
        in >> ns;
        return ns;
    }
    // How often the thread has given up the processor to wait (each sleep counts once).
    std::uint64_t waits() const {
        std::ifstream in(dir_ + "status");
        std::string line;
        while (std::getline(in, line)) {
            // Matched from the start of the line, because nonvoluntary_ctxt_switches contains the
            // same words and counts something else.
            if (line.starts_with("voluntary_ctxt_switches:")) {
                return std::stoull(line.substr(line.find(':') + 1));
            }
        }
        return 0;
    }
    // The rest a thread blocked in a relative sleep asked for; none for any other call.
    std::optional<std::chrono::nanoseconds> rest_asked() const {
        const auto call = blocked_in();
        unsigned long request = 0;
        // The arguments are clock, flags, request and remainder. Flags of 0 mean a relative sleep;
        // with an absolute one the request would be a point in time and not a length. Plain
        // nanosleep has the request as its first argument.
        if (call.size() > 3 && call[0] == SYS_clock_nanosleep && call[2] == 0) {
            request = call[3];
        } else if (call.size() > 1 && call[0] == SYS_nanosleep) {
            request = call[1];
        } else {
            return std::nullopt;
        }
        // The request is an address in the other process, so it cannot be followed here; the mem
        // file is read at that address as its offset. A failed or short read counts as no rest
        // seen, and the polling caller tries again.
        const base::Fd mem(
            ::open(("/proc/" + std::to_string(pid_) + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
        timespec asked{};
        if (!mem || ::pread(mem.get(), &asked, sizeof(asked), static_cast<off_t>(request)) !=
                        static_cast<ssize_t>(sizeof(asked))) {
            return std::nullopt;
        }
        return std::chrono::seconds(asked.tv_sec) + std::chrono::nanoseconds(asked.tv_nsec);
    }

  private:
    pid_t pid_;
    std::string dir_;
};

// The descriptor number that process `pid` would get next.
rlim_t lowest_free_descriptor(pid_t pid) {
    // The kernel hands out the lowest free number, so the first gap is the answer: with 0, 1, 2
    // and 4 open it is 3.
    rlim_t n = 0;
    while (std::filesystem::exists("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(n))) {
        ++n;
    }
    return n;
}

TEST_F(ServiceTest, listener_out_of_descriptors_rests_and_takes_the_waiting_link_later) {
    TestClient client(env, host);
    ASSERT_EQ(client.one("partial"), "");
    const pid_t service = client.service_pid();
    ASSERT_GT(service, 0);
    // Not one descriptor to spare: the next link cannot be accepted.
    rlimit tight{lowest_free_descriptor(service), 4096};
    // The soft limit is one above the highest number that may be handed out. Set to the lowest
    // free number, it makes the next accept fail, while descriptors already open go on working.
    // The hard limit of 4096 leaves room to raise it again below.
    ASSERT_EQ(::prlimit(service, RLIMIT_NOFILE, &tight, nullptr), 0);
    // This succeeds although the service cannot accept: the kernel queues the link at the
    // listening socket and keeps the bytes sent on it until someone reads them.
    auto link = xpc::connect_to(env.socket());
    ASSERT_TRUE(link);
    const std::string hello = xpc::encode(xpc::wire::Hello{});
    ASSERT_EQ(::send(link->get(), hello.data(), hello.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(hello.size()));
    // The listener runs on the service's main thread. Its only sleep is the rest after an accept
    // that failed for want of a descriptor: seen there, the limit has bitten.
    const ThreadView listener(service, service);
    std::optional<std::chrono::nanoseconds> rest;
    ASSERT_TRUE(eventually([&] { return (rest = listener.rest_asked()).has_value(); }))
        << "the listener never rested";
    EXPECT_GE(*rest, 10ms) << "a rest too short to spare the processor";
    pollfd p{link->get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "the link was answered";

    // It does not spin: between rests it tries the accept once, for little work each time. Every
    // rest is one wait of the thread; its processor time over a number of them is what it spent.
    constexpr std::uint64_t rests = 5;
    const std::uint64_t cpu_before = listener.cpu_ns();
    const std::uint64_t waits_before = listener.waits();
    ASSERT_TRUE(eventually([&] { return listener.waits() >= waits_before + rests; }, 60s));
    const std::uint64_t spent = listener.cpu_ns() - cpu_before;
    // The thread may have rested more than five times by now, so the time is divided by the real
    // count: 2 ms over 8 rests is 0.25 ms each, against a limit of 10 ms. A listener that spun
    // without sleeping would already have failed the wait above.
    const std::uint64_t waited = listener.waits() - waits_before;
    EXPECT_LT(spent / waited, std::uint64_t{10'000'000})
        << spent << " ns of processor time over " << waited << " rests: the listener spins";
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "the link was answered within the limit";

    rlimit room{4096, 4096};
    ASSERT_EQ(::prlimit(service, RLIMIT_NOFILE, &room, nullptr), 0);
    // Nothing is sent again: the queued link and its hello are still there for the next accept
    // that succeeds.
    EXPECT_EQ(::poll(&p, 1, 10000), 1) << "the waiting link was never taken";
    EXPECT_EQ(client.one("partial"), "");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Left out under the address and thread sanitizers, which reserve far more address space than the
// limit below allows.
TEST_F(ServiceTest, request_without_a_thread_is_answered_once_and_the_connection_serves_on) {
    // Room for two threads with 4 GiB stacks (one connection's), not for a third.
    const auto limited = env.root() / "limited-service";
    // Both limits are in KiB: stacks of 4194304 are 4 GiB, and 11534336 is 11 GiB of address
    // space. Two stacks take 8 GiB, and the 3 GiB left cannot hold a third. The limits pass
    // through exec, which also lets the service keep the shell's pid.
    std::ofstream(limited) << "#!/bin/sh\nulimit -s 4194304 && ulimit -v 11534336 && exec '"
                           << ZUQ_AI_SERVICE_BIN << "'\n";
    ::chmod(limited.c_str(), 0755);
    ScopedEnv service_path("ZUQ_XPC_SERVICE_PATH", limited.c_str());
    host->tabs = {"tab"};
    TestClient client(env, host);
    ASSERT_EQ(client.one("partial"), "");
    const pid_t service = client.service_pid();

    // The connection made above already has its two threads, so the one for this request is what
    // cannot be had. The refusal has to come as an error in the reply, not as a broken link.
    const Generation g = client.generateQwen("q");
    ASSERT_TRUE(g.answered);
    EXPECT_EQ(g.text, std::nullopt);
    ASSERT_TRUE(g.error) << g.failure.value_or("");
    EXPECT_TRUE(g.error->starts_with("service-busy: no thread for the request: ")) << *g.error;
    EXPECT_TRUE(host->questions().empty());
    // A second reply to the same call would have ended the link.
    EXPECT_EQ(client.one("partial"), "");

    // A second connection cannot have its threads: it alone is refused.
    TestClient other(env, host);
    EXPECT_EQ(other.one("partial"), std::nullopt);
    EXPECT_EQ(client.one("modelStatus").value_or("").rfind("missing:", 0), 0u);
    EXPECT_EQ(client.service_pid(), service);
}
#endif

// Runs `body` in a child process as an unprivileged user; returns its exit status.
template <typename Body>
int as_foreign_user(Body body) {
    // The child has a copy of the calling thread alone, so body must not count on a client's
    // threads. It leaves through _exit, which skips the test program's exit handlers. Status 90
    // means that the user could not be changed and 99 that the child did not exit normally; other
    // values are body's own.
    const pid_t child = ::fork();
    if (child == 0) {
        if (!become_foreign_user_keeping_file_access()) {
            ::_exit(90);
        }
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST_F(ServiceTest, service_drops_a_peer_of_another_user) {
    if (::getuid() != 0) {
        GTEST_SKIP() << "needs root to make a peer of another user";
    }
    TestClient client(env, host);
    // Starts the service under the test's own user, so that the child finds a socket to connect
    // to.
    ASSERT_EQ(client.one("partial"), "");
    const auto socket = env.socket();
    const int status = as_foreign_user([&] {
        auto fd = xpc::connect_to(socket);
        if (!fd) {
            return 2;
        }
        const std::string out =
            xpc::encode(xpc::wire::Hello{}) + xpc::encode(xpc::wire::Call{1, "partial:", {}});
        // The service may have closed the link by now; the flag turns the signal for that into an
        // error, and the result does not matter.
        [[maybe_unused]] ssize_t w = ::send(fd->get(), out.data(), out.size(), MSG_NOSIGNAL);
        pollfd p{fd->get(), POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) {
            return 3;
        }
        char c;
        // Both an end of file and a reset mean that the link was dropped; a single byte would be
        // an answer to a foreign peer. Statuses 2 and 3 tell a failed connect and ten silent
        // seconds apart from this.
        return ::recv(fd->get(), &c, 1, 0) <= 0 ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(client.one("partial"), "");
}

TEST_F(ServiceTest, client_refuses_a_service_of_another_user) {
    if (::getuid() != 0) {
        GTEST_SKIP() << "needs root to make a peer of another user";
    }
    ASSERT_TRUE(xpc::service_folder());
    // The child writes to this pipe once it listens, so the client finds a listener in place. If
    // the child ends early, the last write end closes with it and the read below gets 0 and fails
    // the test instead of hanging.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const auto socket = env.socket();
    const pid_t child = ::fork();
    if (child == 0) {
        if (!become_foreign_user_keeping_file_access()) {
            ::_exit(90);
        }
        auto listening = xpc::listen_on(socket);
        if (!listening) {
            ::_exit(2);
        }
        [[maybe_unused]] ssize_t w = ::write(ready[1], "r", 1);
        base::Fd peer(::accept(listening->get(), nullptr, nullptr));
        pollfd p{peer.get(), POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) {
            ::_exit(3);
        }
        char c;
        ::_exit(::recv(peer.get(), &c, 1, 0) <= 0 ? 0 : 1);  // not a byte may come
    }
    ::close(ready[1]);
    char r;
    ASSERT_EQ(::read(ready[0], &r, 1), 1);
    ::close(ready[0]);

    TestClient client(env, host);
    const Generation g = client.generateQwen("q");
    ASSERT_TRUE(g.failure);
    EXPECT_NE(g.failure->find("another user"), std::string::npos) << *g.failure;
    // The client is still alive here, so status 0 means that it closed the link by itself, without
    // having sent a byte.
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace zuq::test

// Round trips of a `partial:` call to the real service over the transport, beside a plain
// request-reply of the same size over a Unix socketpair, in the same run; and how fast a long page
// text is written into a message and read back.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "ai/protocol/ZUQAIProtocol.hpp"
#include "base/fd.hpp"
#include "platform/xpc/connection.hpp"
#include "platform/xpc/frame.hpp"

namespace {

// Waits for one reply at a time.
struct Waiter {
    std::mutex mutex;
    std::condition_variable done;
    bool ready = false;
    void signal() {
        {
            std::lock_guard lock(mutex);
            ready = true;
        }
        done.notify_one();
    }
    void wait() {
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return ready; });
        ready = false;
    }
};

void BM_PartialThroughTransport(benchmark::State& state) {
    char folder[] = "/tmp/zuq-bench-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::filesystem::path root(folder);
    ::mkdir((root / "run").c_str(), 0700);
    std::filesystem::create_directories(root / "home");
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("ZUQ_XPC_IDLE_SECONDS", "5", 1);
    pid_t service = 0;
    {
        zuq::xpc::Connection connection(zuq::ai::ZUQAIServiceInfo::xpcServiceName,
                                        ZUQ_AI_SERVICE_BIN);
        connection.set_remote_object_interface(zuq::ai::ZUQAIInterface());
        connection.resume();
        Waiter waiter;
        bool failed = false;
        zuq::ai::ZUQAIProxy ai(
            connection.remote_object_proxy_with_error_handler([&](const zuq::xpc::Error&) {
                failed = true;
                waiter.signal();
            }));
        ai.partial([&](std::string) { waiter.signal(); });  // starts the service
        waiter.wait();
        service = connection.process_identifier();
        for (auto _ : state) {
            ai.partial([&](std::string) { waiter.signal(); });
            waiter.wait();
        }
        if (failed) {
            state.SkipWithError("the service did not answer");
        }
        state.SetItemsProcessed(state.iterations());
    }
    if (service > 0) {
        ::kill(service, SIGKILL);
    }
    std::filesystem::remove_all(root);
}
BENCHMARK(BM_PartialThroughTransport)->UseRealTime();

void BM_SocketpairRoundTrip(benchmark::State& state) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    zuq::base::Fd near(fds[0]);
    zuq::base::Fd far(fds[1]);
    // A frame the size of a partial: call and of its reply.
    const std::string request =
        std::string("\0\0\0\x2e", 4) + R"({"args":[],"call":1,"sel":"partial:"})" + "        ";
    std::thread echo([&] {
        char buf[256];
        for (;;) {
            const ssize_t n = ::read(far.get(), buf, sizeof(buf));
            if (n <= 0 || ::write(far.get(), buf, static_cast<std::size_t>(n)) != n) {
                return;
            }
        }
    });
    char buf[256];
    for (auto _ : state) {
        if (::write(near.get(), request.data(), request.size()) !=
            static_cast<ssize_t>(request.size())) {
            state.SkipWithError("write failed");
            break;
        }
        std::size_t got = 0;
        while (got < request.size()) {
            const ssize_t n = ::read(near.get(), buf, sizeof(buf));
            if (n <= 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
    }
    ::shutdown(near.get(), SHUT_RDWR);
    echo.join();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SocketpairRoundTrip)->UseRealTime();

// A page text of `state.range(0)` MiB in lines of log output (a tab, a control character and
// some multibyte text in each), encoded as a reply and read back in 64 KiB pieces.
void BM_LongPageThroughMessage(benchmark::State& state) {
    const std::string line = "ページ本文\t\x01 " + std::string(1000, 'x') + "\n";
    std::string page;
    while (page.size() < (static_cast<std::size_t>(state.range(0)) << 20)) {
        page += line;
    }
    for (auto _ : state) {
        const std::string frames =
            zuq::xpc::encode(zuq::xpc::wire::Reply{1, {zuq::xpc::Value{page}}});
        zuq::xpc::FrameReader reader;
        for (std::size_t at = 0; at < frames.size(); at += 65536) {
            reader.feed(std::string_view(frames).substr(at, 65536));
        }
        auto message = reader.next();
        if (!message || !*message) {
            state.SkipWithError("the message did not read back");
            break;
        }
        benchmark::DoNotOptimize(message);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}
BENCHMARK(BM_LongPageThroughMessage)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

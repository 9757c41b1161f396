// Terminal output throughput: a child writes 100 MiB of mixed text on its terminal.
//   BM_PlainPtyRead:   the bare read loop on the terminal's master (the physical limit).
//   BM_SessionToSocket: the same output through a session (read, UTF-8 repair, backlog, event,
//                       writer thread) to a socket, where the benchmark reads and decodes frames.
// Compare the two bytes_per_second figures of one run.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/fd.hpp"
#include "ptyd/daemon/connection.hpp"
#include "ptyd/daemon/serve/open.hpp"
#include "ptyd/daemon/writer.hpp"
#include "ptyd/proto/frame.hpp"
#include "ptyd/sys/pty.hpp"

namespace {

// One run of the child puts 100 × 1,048,576 = 104,857,600 bytes on its terminal. The count is
// written into the script, so both benchmarks carry the same load.
constexpr int MIB_WRITTEN = 100;

// A folder with a 1 MiB text file and a script that writes it 100 times.
class Workload {
public:
    Workload() {
        char templ[] = "/tmp/zuq-bench-XXXXXX";
        dir_ = ::mkdtemp(templ);
        std::string text;
        const std::string lines[] = {
            "drwxr-xr-x  5 user staff   160 Dec 17 11:14 build\n",
            "\x1b[1;32mok\x1b[0m test_session_reader (0.42 s)\n",
            "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE5\x87\xBA\xE5\x8A\x9B \xF0\x9F\x98\x80 and more text\n",
            "    at zuq_ptyd::session::Reader::stream (reader.cpp:87)\n",
        };
        // The four lines repeat in turn until the text reaches 1 MiB; the resize cuts the
        // overshoot, so the text may end inside a line or even a multibyte character.
        for (std::size_t i = 0; text.size() < (1u << 20); ++i) text += lines[i % 4];
        text.resize(1u << 20);
        std::ofstream(dir_ / "text") << text;
        script_ = (dir_ / "flood.sh").string();
        // Raw mode turns off output processing: the terminal does not add a carriage return to
        // each newline, and the byte count stays as written. The stream is a temporary, so the
        // script is flushed and closed when this statement ends.
        std::ofstream(script_) << "#!/bin/sh\nstty raw -echo\ni=0\nwhile [ $i -lt " << MIB_WRITTEN
                               << " ]; do cat '" << (dir_ / "text").string() << "'; i=$((i+1)); done\n";
        ::chmod(script_.c_str(), 0755);
    }
    ~Workload() { std::filesystem::remove_all(dir_); }

    const std::string& script() const { return script_; }
    std::string dir() const { return dir_.string(); }

private:
    std::filesystem::path dir_;
    std::string script_;
};

const Workload& workload() {
    static const Workload w;
    return w;
}

void BM_PlainPtyRead(benchmark::State& state) {
    std::string buffer(16384, '\0');
    std::size_t total = 0;
    for (auto _ : state) {
        zuq_sys::pty::SpawnOptions options{.env = {}, .login = true};
        auto pty = zuq_sys::pty::spawn_with(workload().script(), workload().dir(), 80, 24, options);
        if (!pty) {
            state.SkipWithError("spawn failed");
            return;
        }
        for (;;) {
            // On Linux this read fails with EIO once the child's side of the terminal is closed,
            // so an error is a normal end of the output here, just as 0 is.
            const ssize_t n = ::read(pty->master(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            total += static_cast<std::size_t>(n);
        }
        // The output can end before the exit is known: an empty result is asked for again after 1
        // ms, while a failure or an exit code ends the wait.
        while (true) {
            auto code = pty->poll_exit();
            if (!code || code->has_value()) break;
            ::usleep(1000);
        }
    }
    // The total covers every iteration, as the library divides it by their time together.
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
}

// Reads and decodes frames until "pty_exit"; the bytes of output text received.
std::size_t read_session_output(int fd) {
    // Received bytes wait here until their frame is complete, since a recv() can end anywhere in
    // one; offset marks the first byte not yet decoded.
    std::string pending;
    std::size_t offset = 0, text = 0;
    std::string chunk(1 << 18, '\0');
    for (;;) {
        const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return text;
        pending.append(chunk.data(), static_cast<std::size_t>(n));
        while (pending.size() - offset >= 4) {
            const auto* p = reinterpret_cast<const unsigned char*>(pending.data() + offset);
            // The length is big-endian and leaves out its own 4 bytes: 00 00 01 2C is 300, so that
            // frame takes 304 bytes.
            const std::size_t len = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) |
                                    (std::size_t{p[2]} << 8) | p[3];
            if (pending.size() - offset < 4 + len) break;
            auto frame = zuq_proto::frame::decode(std::string_view(pending).substr(offset, 4 + len));
            offset += 4 + len;
            if (!frame) return text;
            if (const auto* event = std::get_if<zuq_proto::Event>(&frame->message)) {
                if (event->event == "pty_exit") return text;
                // Counts the text alone, not the frame around it. An event other than pty_exit
                // must carry a string under data.
                text += event->data["data"].get_ref<const std::string&>().size();
            }
        }
        // Done once per recv() rather than per frame, so that the unfinished tail is moved a
        // single time.
        pending.erase(0, offset);
        offset = 0;
    }
}

void BM_SessionToSocket(benchmark::State& state) {
    std::size_t total = 0;
    for (auto _ : state) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            state.SkipWithError("socketpair failed");
            return;
        }
        // Declared before the writer and so destroyed after it: the descriptor whose number the
        // writer gets stays open until this function has let the writer go.
        zuq::base::Fd server(fds[0]), client(fds[1]);
        auto writer = zuq_ptyd::wire::Writer::start(server.get());
        auto sessions = std::make_shared<zuq_ptyd::session::Sessions>();
        zuq_ptyd::serve::Connection connection;
        zuq_proto::Value params{{"shell", workload().script()}, {"cwd", workload().dir()}, {"cols", 80}, {"rows", 24}};
        if (!writer || !zuq_ptyd::serve::open({"1", zuq_proto::Method::PtyOpen, params}, *writer, sessions, connection)) {
            state.SkipWithError("open failed");
            return;
        }
        total += read_session_output(client.get());
        (*writer)->shutdown();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
}

// Real time, because the child and other threads do much of the work, which this thread's CPU time
// would miss.
BENCHMARK(BM_PlainPtyRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SessionToSocket)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

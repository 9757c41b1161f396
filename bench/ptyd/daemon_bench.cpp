// The zuq-ptyd program measured from a client's side, over its socket:
// - output throughput of one session through the daemon, against a plain read loop on a
//   pseudo-terminal running the same program (the cost of serving output over the socket);
// - a take-over of 50 sessions whose backlogs are full, until the last replayed byte arrives;
// - resident memory the daemon spends on each idle session.
// bench/ptyd/run.sh runs them and prints the ratios.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon_process.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zuq::test::DaemonProcess;
using zuq::test::FrameClient;
using zuq_proto::Method;
using zuq_proto::Value;

constexpr std::size_t kOutputBytes = 32 << 20;

// A folder with a text file of `bytes` bytes in lines of 64 ending with "END\n", and scripts
// that print it.
class Workload {
public:
    explicit Workload(std::size_t bytes) {
        std::string line = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ:\n";
        std::ofstream out(dir_ / "text", std::ios::binary);
        for (std::size_t n = 0; n + line.size() + 4 <= bytes; n += line.size()) {
            out << line;
        }
        out << "END\n";
        out.close();
        print_ = script("print.sh", "exec cat " + (dir_ / "text").string());
        print_and_stay_ = script("stay.sh", "cat " + (dir_ / "text").string() + "\nexec sleep 3600");
        idle_ = script("idle.sh", "exec sleep 3600");
    }

    const fs::path& dir() const { return dir_.path(); }
    const std::string& print() const { return print_; }
    const std::string& print_and_stay() const { return print_and_stay_; }
    const std::string& idle() const { return idle_; }

private:
    std::string script(const std::string& name, const std::string& body) {
        const std::string path = dir_ / name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    zuq::test::TempDir dir_;
    std::string print_, print_and_stay_, idle_;
};

// A daemon of its own with its data directory in a fresh folder.
struct Daemon {
    Daemon()
        : process(ZUQ_PTYD_BINARY, DaemonProcess::Options{.env = {{"ZUQ_DATA_DIR", data / "d"},
                                                                  {"HOME", data.path()}}}) {
        if (!process.wait_started(socket_path())) {
            throw std::runtime_error("zuq-ptyd did not start: " + process.stderr_text());
        }
    }

    std::string socket_path() const { return data / "d/run/ptyd.sock"; }

    FrameClient client(std::vector<std::string> owners = {}) {
        auto c = FrameClient::connect(socket_path());
        if (!c || !c->hello(std::move(owners))) {
            throw std::runtime_error("no connection to zuq-ptyd");
        }
        return std::move(*c);
    }

    zuq::test::TempDir data;
    DaemonProcess process;
};

std::string open(FrameClient& c, const std::string& shell, const fs::path& cwd,
                 std::optional<std::string> owner = std::nullopt) {
    Value params{{"shell", shell}, {"cwd", cwd.string()}, {"cols", 80}, {"rows", 24}};
    if (owner) {
        params["owner"] = *owner;
    }
    auto r = c.call("open", Method::PtyOpen, params);
    if (!r || !r->ok) {
        throw std::runtime_error("pty_open failed");
    }
    return (*r->result)["session"].get<std::string>();
}

// The program on a fresh pseudo-terminal, its output read by a plain loop until it has ended.
void BM_Output_PlainPty(benchmark::State& state) {
    Workload work(kOutputBytes);
    std::size_t bytes = 0;
    std::vector<char> buf(1 << 16);
    for (auto _ : state) {
        int master = -1, slave = -1;
        winsize size{24, 80, 0, 0};
        if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
            state.SkipWithError("openpty failed");
            return;
        }
        const std::string shell = work.print();
        char* argv[] = {const_cast<char*>(shell.c_str()), nullptr};
        pid_t pid = ::fork();
        if (pid == 0) {
            ::setsid();
            ::ioctl(slave, TIOCSCTTY, 0);
            ::dup2(slave, 0);
            ::dup2(slave, 1);
            ::dup2(slave, 2);
            ::close(master);
            if (slave > 2) {
                ::close(slave);
            }
            ::execv(shell.c_str(), argv);
            ::_exit(127);
        }
        ::close(slave);
        for (;;) {
            ssize_t n = ::read(master, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;  // EIO once the program has ended and the terminal has no other holder
            }
            bytes += static_cast<std::size_t>(n);
        }
        ::close(master);
        ::waitpid(pid, nullptr, 0);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// CPU time the process has used so far, user and system, in milliseconds.
double cpu_ms(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field && i <= 15; ++i) {
        if (i >= 14) {
            ticks += std::stod(field);  // utime, stime
        }
    }
    return ticks * 1000 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The same program as a session of the daemon, its output read as pty_output events until
// pty_exit. "daemon_cpu_ms_per_mib": the daemon's own CPU time per MiB of output, which depends
// far less on the machine's other load than the throughput does.
void BM_Output_Daemon(benchmark::State& state) {
    Workload work(kOutputBytes);
    Daemon daemon;
    FrameClient c = daemon.client();
    const double cpu_before = cpu_ms(daemon.process.pid());
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string id = open(c, work.print(), work.dir());
        for (;;) {
            auto event = c.next_event(60s);
            if (!event) {
                state.SkipWithError("no pty_exit");
                return;
            }
            if (event->data["session"] != id) {
                continue;
            }
            if (event->event == "pty_exit") {
                break;
            }
            bytes += event->data["data"].get_ref<const std::string&>().size();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["daemon_cpu_ms_per_mib"] =
        (cpu_ms(daemon.process.pid()) - cpu_before) / (static_cast<double>(bytes) / (1 << 20));
}

// A new client takes over 50 sessions that each retain a full mebibyte; the time until the last
// replayed byte has arrived.
void BM_Reattach_50FullBacklogs(benchmark::State& state) {
    constexpr int kSessions = 50;
    Workload work(1200 << 10);
    Daemon daemon;
    {
        FrameClient first = daemon.client({"b"});
        std::set<std::string> pending;
        for (int i = 0; i < kSessions; ++i) {
            pending.insert(open(first, work.print_and_stay(), work.dir(), "b"));
        }
        std::map<std::string, std::string> tails;
        while (!pending.empty()) {
            auto event = first.next_event(60s);
            if (!event) {
                state.SkipWithError("the sessions did not fill their backlogs");
                return;
            }
            const std::string id = event->data["session"].get<std::string>();
            std::string& tail = tails[id];
            tail += event->data["data"].get_ref<const std::string&>();
            if (tail.size() > 16) {
                tail.erase(0, tail.size() - 16);
            }
            if (tail.ends_with("END\r\n")) {
                pending.erase(id);
            }
        }
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        FrameClient c = daemon.client({"b"});
        auto listed = c.call("l", Method::PtyList);
        if (!listed || !listed->ok || (*listed->result)["sessions"].size() != kSessions) {
            state.SkipWithError("pty_list did not list the sessions");
            return;
        }
        int done = 0;
        while (done < kSessions) {
            auto event = c.next_event(60s);
            if (!event) {
                state.SkipWithError("the replay did not arrive");
                return;
            }
            const auto& data = event->data["data"].get_ref<const std::string&>();
            bytes += data.size();
            done += data.ends_with("END\r\n") ? 1 : 0;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

std::size_t resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoul(line.substr(6));
        }
    }
    return 0;
}

// The daemon's resident memory grown by 100 idle sessions, per session.
void BM_IdleSession_ResidentMemory(benchmark::State& state) {
    constexpr int kSessions = 100;
    Workload work(0);
    double per_session_kib = 0;
    for (auto _ : state) {
        Daemon daemon;
        FrameClient c = daemon.client();
        // One session first, so that what every session needs once is in the baseline.
        open(c, work.idle(), work.dir());
        std::this_thread::sleep_for(200ms);
        const std::size_t before = resident_kib(daemon.process.pid());
        for (int i = 0; i < kSessions; ++i) {
            open(c, work.idle(), work.dir());
        }
        std::this_thread::sleep_for(500ms);
        const std::size_t after = resident_kib(daemon.process.pid());
        per_session_kib = (static_cast<double>(after) - static_cast<double>(before)) / kSessions;
        auto listed = c.call("l", Method::PtyList);
        for (const auto& info : (*listed->result)["sessions"]) {
            c.call("c", Method::PtyClose, Value{{"session", info["session"]}});
        }
    }
    state.counters["rss_kib_per_session"] = per_session_kib;
}

BENCHMARK(BM_Output_PlainPty)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Output_Daemon)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Reattach_50FullBacklogs)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_IdleSession_ResidentMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

// The zuq-ptyd program run as a separate process: its start-up lines and exit statuses, the
// migration it runs at start, sessions served over its socket, shutdown, the socket watcher and
// the accept loop's refusals.

#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/file.hpp"
#include "tests/support/daemon_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/signal_masks.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zuq::test::DaemonProcess;
using zuq::test::eventually;
using zuq::test::FrameClient;
using zuq_proto::Method;
using zuq_proto::Value;

constexpr uid_t kNobody = 65534;

const std::string kPrefix = "zuq-ptyd: ";

std::string read_file(const fs::path& path) {
    return zuq::base::read_file(path, SIZE_MAX).value_or("");
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

bool same_file(const fs::path& a, const fs::path& b) {
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// A socket file at `path` with nobody listening, as a daemon killed mid-way leaves it.
void leave_stale_socket(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    ::close(fd);
}

// The process is alive and not a zombie.
bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return false;
    }
    const auto close_paren = line.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < line.size() &&
           line[close_paren + 2] != 'Z';
}

// How often thread `tid` of process `pid` has given up the processor by itself: at least once
// per round of a loop that sleeps between its rounds. Three more than at some moment means that
// at least one whole round began and ended after it.
std::uint64_t voluntary_switches(pid_t pid, pid_t tid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
    const std::string key = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(key)) {
            return std::stoull(line.substr(key.size()));
        }
    }
    ADD_FAILURE() << "no " << key << " for thread " << tid << " of " << pid;
    return 0;
}

// Waits until thread `tid` of `pid` has run one whole round of its loop from now on.
bool one_more_round(pid_t pid, pid_t tid) {
    const std::uint64_t now = voluntary_switches(pid, tid);
    return eventually([&] { return voluntary_switches(pid, tid) >= now + 3; });
}

// The daemon's socket watcher: its first thread after the main one. It is started before the
// accept loop, so before any thread of a connection or a session (thread ids only grow).
pid_t watcher_thread(pid_t pid) {
    pid_t lowest = 0;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        const pid_t tid = std::stoi(task.path().filename().string());
        if (tid != pid && (lowest == 0 || tid < lowest)) {
            lowest = tid;
        }
    }
    return lowest;
}

// Whether a thread of `pid` waits in poll for room in a terminal: one descriptor, a time-out that
// ends (the wait looks again whether its session is still there). The other polls of the daemon
// wait without a time-out. (Numbers of x86-64 system calls: 7 poll, whose time-out is an int, -1
// for none; 271 ppoll, whose time-out is a pointer, null for none.)
bool waits_for_room(pid_t pid) {
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::istringstream call(read_file(task.path() / "syscall"));
        std::string number, fds, count, timeout;
        if (!(call >> number >> fds >> count >> timeout) || count != "0x1") {
            continue;
        }
        const std::uint64_t argument = std::stoull(timeout, nullptr, 16);
        if ((number == "7" && static_cast<std::int32_t>(static_cast<std::uint32_t>(argument)) >= 0) ||
            (number == "271" && argument != 0)) {
            return true;
        }
    }
    return false;
}

class DaemonTest : public ::testing::Test {
protected:
    void TearDown() override {
        daemons_.clear();  // kills each daemon still running, by its pid
        for (pid_t pid : session_pids_) {
            ::kill(-pid, SIGKILL);  // each session's shell leads its own process group
        }
    }

    std::string data_dir() const { return dir_ / "d"; }
    std::string socket_path() const { return data_dir() + "/run/ptyd.sock"; }

    // The usual environment: the data directory in the test's folder, HOME an empty folder.
    std::map<std::string, std::string> env() {
        fs::create_directories(dir_ / "home");
        return {{"ZUQ_DATA_DIR", data_dir()}, {"HOME", dir_ / "home"}};
    }

    DaemonProcess& start(const DaemonProcess::Options& options) {
        daemons_.push_back(std::make_unique<DaemonProcess>(ZUQ_PTYD_BINARY, options));
        return *daemons_.back();
    }

    // A daemon with the usual environment, once its start line is out.
    DaemonProcess& start_serving() {
        DaemonProcess& daemon = start({.env = env()});
        EXPECT_TRUE(daemon.wait_started(socket_path())) << daemon.stderr_text();
        return daemon;
    }

    // A connected client that said hello, or none.
    std::optional<FrameClient> client(std::vector<std::string> owners = {},
                                      const std::string& path = {}) {
        auto c = FrameClient::connect(path.empty() ? socket_path() : path);
        if (!c || !c->hello(std::move(owners))) {
            return std::nullopt;
        }
        return c;
    }

    // An executable /bin/sh script in the test's folder.
    std::string script(const std::string& name, const std::string& body) {
        const std::string path = dir_ / name;
        write_file(path, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }

    // pty_open on the client's connection; the session id ("" on failure). The shell's pid is
    // remembered so that TearDown can end it.
    std::string open(FrameClient& c, const std::string& shell,
                     std::optional<std::string> owner = std::nullopt, int cols = 80, int rows = 24,
                     pid_t* pid = nullptr) {
        Value params{{"shell", shell}, {"cwd", dir_.path().string()}, {"cols", cols}, {"rows", rows}};
        if (owner) {
            params["owner"] = *owner;
        }
        auto response = c.call("open", Method::PtyOpen, params);
        if (!response || !response->ok || !response->result) {
            ADD_FAILURE() << "pty_open failed";
            return {};
        }
        const pid_t child = (*response->result)["pid"].get<pid_t>();
        session_pids_.push_back(child);
        if (pid) {
            *pid = child;
        }
        return (*response->result)["session"].get<std::string>();
    }

    // The data of the session's pty_exit event, skipping everything else; none when it does not
    // come.
    static std::optional<Value> exit_event(FrameClient& c, const std::string& session) {
        while (auto event = c.next_event()) {
            if (event->event == "pty_exit" && event->data.value("session", "") == session) {
                return std::move(event->data);
            }
        }
        return std::nullopt;
    }

    // Reads until a response arrives (events on the way are dropped); none when nothing does.
    static std::optional<zuq_proto::Response> next_response(FrameClient& c) {
        while (auto frame = c.read()) {
            if (auto* response = std::get_if<zuq_proto::Response>(&frame->message)) {
                return std::move(*response);
            }
        }
        return std::nullopt;
    }

    static bool input(FrameClient& c, const std::string& session, const std::string& data) {
        auto r = c.call("in", Method::PtyPlaceInput, Value{{"session", session}, {"data", data}});
        return r && r->ok;
    }

    // The client was closed by the daemon without being answered.
    static bool refused(std::optional<FrameClient> c) {
        if (!c) {
            return true;  // the connection itself failed, which a refusal may look like too
        }
        c->send_request("hello", Method::Hello);
        return !c->read() && c->closed();
    }

    zuq::test::TempDir dir_;
    std::vector<std::unique_ptr<DaemonProcess>> daemons_;
    std::vector<pid_t> session_pids_;
};

// --- start-up ---------------------------------------------------------------------------------

TEST_F(DaemonTest, without_home_or_data_dir_it_logs_both_lines_and_exits_1) {
    DaemonProcess& daemon = start({});
    EXPECT_EQ(daemon.wait_exit(), 1);
    EXPECT_EQ(daemon.stderr_text(),
              "zuq-ptyd: 旧データを移行できません: HOME がありません\n"
              "zuq-ptyd: HOME がありません\n");
    EXPECT_EQ(daemon.stdout_text(), "");
}

TEST_F(DaemonTest, it_serves_a_private_socket_and_writes_only_its_start_line) {
    fs::create_directories(data_dir() + "/run");
    ::chmod((data_dir() + "/run").c_str(), 0755);
    DaemonProcess& daemon = start_serving();

    struct stat st {};
    ASSERT_EQ(::lstat(socket_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((data_dir() + "/run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((data_dir() + "/run/ptyd.lock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    auto c = FrameClient::connect(socket_path());
    ASSERT_TRUE(c);
    auto hello = c->call("h", Method::Hello);
    ASSERT_TRUE(hello && hello->ok && hello->result);
    EXPECT_EQ(*hello->result, (Value{{"app", "zuq-ptyd"}, {"pid", daemon.pid()}, {"version", 2}}));

    EXPECT_EQ(daemon.stderr_text(), kPrefix + socket_path() + "\n");
    EXPECT_EQ(daemon.stdout_text(), "");
    EXPECT_TRUE(daemon.running());
}

TEST_F(DaemonTest, a_second_copy_migrates_then_reports_the_running_daemon_and_exits_0) {
    const fs::path home = dir_ / "h";
    const fs::path current = home / "Library/Application Support/ZUQ";
    const std::string path = current / "run/ptyd.sock";
    fs::create_directories(home);
    DaemonProcess& first = start({.env = {{"HOME", home}}});
    ASSERT_TRUE(first.wait_started(path)) << first.stderr_text();

    // Only the second copy can carry this database over.
    write_file(current / "zelmo.db", "former database");
    DaemonProcess& second = start({.env = {{"HOME", home}}});
    EXPECT_EQ(second.wait_exit(), 0);
    EXPECT_EQ(second.stderr_text(), kPrefix + "すでに起動しています (" + path + ")\n");
    EXPECT_TRUE(same_file(current / "zuq.db", current / "zelmo.db"));

    EXPECT_TRUE(client({}, path)) << "the first daemon no longer serves";
    EXPECT_TRUE(first.running());
}

TEST_F(DaemonTest, a_directory_at_the_lock_path_is_logged_and_the_daemon_serves_without_the_lock) {
    fs::create_directories(data_dir() + "/run/ptyd.lock");
    leave_stale_socket(socket_path());
    DaemonProcess& daemon = start_serving();

    const std::string log = daemon.stderr_text();
    const std::string lock_line = kPrefix + "ロックできません " + socket_path() + ": ";
    ASSERT_EQ(log.rfind(lock_line, 0), 0u) << log;
    const std::string tail = " (bind で確認します)\n" + kPrefix + socket_path() + "\n";
    ASSERT_GE(log.size(), lock_line.size() + tail.size()) << log;
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    EXPECT_TRUE(client());

    // Without the lock, the socket's probe still keeps a second copy out.
    DaemonProcess& second = start({.env = env()});
    EXPECT_EQ(second.wait_exit(), 0);
    EXPECT_NE(second.stderr_text().find(kPrefix + "すでに起動しています (" + socket_path() + ")\n"),
              std::string::npos)
        << second.stderr_text();
    EXPECT_TRUE(daemon.running());
}

TEST_F(DaemonTest, a_non_socket_at_the_socket_path_ends_start_up_with_status_1) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
    };
    const Case cases[] = {
        {"regular file", [](const std::string& p) { write_file(p, "not a socket"); }},
        {"directory", [](const std::string& p) { fs::create_directory(p); }},
    };
    for (const auto& c : cases) {
        fs::remove_all(data_dir());
        fs::create_directories(data_dir() + "/run");
        c.make(socket_path());
        DaemonProcess& daemon = start({.env = env()});
        EXPECT_EQ(daemon.wait_exit(), 1) << c.what;
        EXPECT_EQ(daemon.stderr_text(), kPrefix + "ソケット " + socket_path() +
                                            ": ソケット以外のファイルが同じ場所にあります\n")
            << c.what;
        EXPECT_TRUE(fs::exists(socket_path())) << c.what << " was removed";
    }
}

TEST_F(DaemonTest, the_socket_of_a_killed_daemon_is_replaced_by_the_next_one) {
    DaemonProcess& first = start_serving();
    first.stop();
    ASSERT_TRUE(fs::exists(socket_path()));

    DaemonProcess& second = start_serving();
    EXPECT_EQ(second.stderr_text(), kPrefix + socket_path() + "\n");
    EXPECT_TRUE(client());
}

TEST_F(DaemonTest, an_empty_data_dir_puts_the_socket_under_the_working_directory) {
    const fs::path work = dir_ / "w";
    fs::create_directories(work);
    DaemonProcess& daemon = start({.env = {{"ZUQ_DATA_DIR", ""}}, .cwd = work});
    ASSERT_TRUE(daemon.wait_started("run/ptyd.sock")) << daemon.stderr_text();
    EXPECT_TRUE(client({}, work / "run/ptyd.sock"));
}

// --- migration at start -----------------------------------------------------------------------

TEST_F(DaemonTest, start_up_migrates_the_former_data_and_serves_from_the_current_folder) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& home)> before;
        std::function<void(const fs::path& home)> after;
    };
    const Case cases[] = {
        {"former folder, database with companion, former logs",
         [](const fs::path& home) {
             fs::create_directories(home / "Library/Application Support/Zelmo");
             fs::create_directories(home / "Library/Logs/Zelmo");
             write_file(home / "Library/Application Support/Zelmo/zelmo.db", "db");
             write_file(home / "Library/Application Support/Zelmo/zelmo.db-wal", "wal");
         },
         [](const fs::path& home) {
             const fs::path current = home / "Library/Application Support/ZUQ";
             const fs::path former = home / "Library/Application Support/Zelmo";
             EXPECT_FALSE(fs::is_symlink(current));
             EXPECT_TRUE(fs::is_symlink(former));
             EXPECT_EQ(fs::read_symlink(former), current);
             EXPECT_TRUE(same_file(current / "zuq.db", current / "zelmo.db"));
             EXPECT_TRUE(same_file(current / "zuq.db-wal", current / "zelmo.db-wal"));
             EXPECT_FALSE(fs::exists(current / "zuq.db-shm"));
             EXPECT_EQ(fs::read_symlink(home / "Library/Logs/ZUQ"), home / "Library/Logs/Zelmo");
         }},
        {"nothing former",
         [](const fs::path&) {},
         [](const fs::path& home) {
             EXPECT_TRUE(fs::is_directory(fs::symlink_status(home / "Library/Logs/ZUQ")));
             EXPECT_FALSE(fs::exists(home / "Library/Application Support/Zelmo"));
             EXPECT_FALSE(fs::exists(home / "Library/Application Support/ZUQ/zuq.db"));
         }},
        {"both folders present",
         [](const fs::path& home) {
             fs::create_directories(home / "Library/Application Support/Zelmo");
             fs::create_directories(home / "Library/Application Support/ZUQ");
             write_file(home / "Library/Application Support/Zelmo/zelmo.db", "old");
             write_file(home / "Library/Application Support/ZUQ/zelmo.db", "db");
         },
         [](const fs::path& home) {
             const fs::path current = home / "Library/Application Support/ZUQ";
             const fs::path former = home / "Library/Application Support/Zelmo";
             EXPECT_FALSE(fs::is_symlink(former));
             EXPECT_FALSE(fs::exists(former / "zuq.db"));
             EXPECT_TRUE(same_file(current / "zuq.db", current / "zelmo.db"));
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path home = dir_ / ('h' + std::to_string(n++));
        fs::create_directories(home);
        c.before(home);
        const std::string path = home / "Library/Application Support/ZUQ/run/ptyd.sock";
        DaemonProcess& daemon = start({.env = {{"HOME", home}}});
        ASSERT_TRUE(daemon.wait_started(path)) << daemon.stderr_text();
        EXPECT_EQ(daemon.stderr_text(), kPrefix + path + "\n");
        c.after(home);
        EXPECT_TRUE(client({}, path));
        daemon.stop();
    }
}

TEST_F(DaemonTest, a_database_that_cannot_be_carried_over_is_logged_and_start_up_goes_on) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the daemon as an unprivileged user";
    }
    // The user owns everything but the current data folder and the former database in it, so
    // neither a link nor a copy can give the database its current name.
    const fs::path home = dir_ / "h";
    const fs::path current = home / "Library/Application Support/ZUQ";
    fs::create_directories(current / "run");
    write_file(current / "zelmo.db", "db");
    for (const auto& p : {dir_.path(), home, home / "Library", home / "Library/Application Support",
                          current / "run"}) {
        ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0) << p;
    }
    ::chmod(dir_.path().c_str(), 0755);

    DaemonProcess& daemon = start({.env = {{"HOME", home}}, .uid = kNobody});
    const std::string path = current / "run/ptyd.sock";
    ASSERT_TRUE(daemon.wait_started(path)) << daemon.stderr_text();
    EXPECT_EQ(daemon.stderr_text(), kPrefix + "旧データを移行できません: " + (current / "zelmo.db").string() +
                                        " を写せません: Permission denied (os error 13)\n" + kPrefix +
                                        path + "\n");
    EXPECT_FALSE(fs::exists(current / "zuq.db"));
    // The failed database step ends the migration: the logs folder is not tried.
    EXPECT_FALSE(fs::exists(home / "Library/Logs"));
}

// --- sessions ---------------------------------------------------------------------------------

TEST_F(DaemonTest, a_login_shell_echoes_input_follows_a_resize_and_reports_its_exit_code) {
    start_serving();
    auto c = client();
    ASSERT_TRUE(c);
    pid_t pid = 0;
    const std::string id = open(*c, "/bin/bash", std::nullopt, 80, 24, &pid);
    ASSERT_TRUE(std::regex_match(id, std::regex("s-[0-9a-f]{32}"))) << id;
    const std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
    EXPECT_TRUE(eventually([&] { return read_file(cmdline) == std::string("-bash\0", 6); }))
        << "not started as a login shell: " << read_file(cmdline);

    ASSERT_TRUE(input(*c, id, "echo hi$((6*7))"));
    ASSERT_TRUE(input(*c, id, "\r"));
    const std::string echoed = c->read_output_until(id, "hi42");
    EXPECT_NE(echoed.find("echo hi$((6*7))"), std::string::npos) << echoed;

    auto resized = c->call("rs", Method::PtyResize, Value{{"session", id}, {"cols", 100}, {"rows", 30}});
    ASSERT_TRUE(resized && resized->ok);
    ASSERT_TRUE(input(*c, id, "stty size\r"));
    EXPECT_NE(c->read_output_until(id, "30 100"), "");

    ASSERT_TRUE(input(*c, id, "exit 7\r"));
    EXPECT_EQ(exit_event(*c, id), (Value{{"code", 7}, {"session", id}}));
    auto listed = c->call("l", Method::PtyList);
    ASSERT_TRUE(listed && listed->ok);
    EXPECT_EQ((*listed->result)["sessions"].size(), 0u);
}

TEST_F(DaemonTest, input_the_terminal_cannot_take_is_answered_once_the_session_ends) {
    struct Case {
        const char* what;
        std::function<void(FrameClient& other, const std::string& id, pid_t pid)> end;
    };
    const Case cases[] = {
        {"closed by another client",
         [](FrameClient& other, const std::string& id, pid_t) {
             auto closed = other.call("c", Method::PtyClose, Value{{"session", id}});
             EXPECT_TRUE(closed && closed->ok);
         }},
        {"ended by itself", [](FrameClient&, const std::string&, pid_t pid) { ::kill(pid, SIGKILL); }},
    };
    DaemonProcess& daemon = start_serving();
    // Raw mode, and it never reads: the terminal's input fills up and stays full.
    const std::string shell = script("deaf.sh", "stty raw -echo\necho ready\nexec sleep 600");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto writing = client();
        auto other = client();
        ASSERT_TRUE(writing && other);
        pid_t pid = 0;
        const std::string id = open(*writing, shell, std::nullopt, 80, 24, &pid);
        ASSERT_NE(writing->read_output_until(id, "ready"), "");
        ASSERT_TRUE(writing->send_request(
            "big", Method::PtyPlaceInput, Value{{"session", id}, {"data", std::string(256 << 10, 'x')}}));
        ASSERT_TRUE(eventually([&] { return waits_for_room(daemon.pid()); }))
            << "the terminal took it all; nothing to wait for";

        c.end(*other, id, pid);
        auto answer = next_response(*writing);
        ASSERT_TRUE(answer) << "the request was never answered";
        EXPECT_EQ(answer->id, "big");
        ASSERT_TRUE(answer->error);
        if (answer->error->code == 502) {
            EXPECT_TRUE(answer->error->message.starts_with("PTY: ")) << answer->error->message;
        } else {
            EXPECT_EQ(*answer->error, (zuq_proto::ErrorBody{404, "そのセッションはありません"}));
        }
        auto listed = writing->call("l", Method::PtyList);
        EXPECT_TRUE(listed && listed->ok) << "the connection no longer serves";
    }
    // Every connection has ended: without its socket file, the daemon ends too.
    fs::remove(socket_path());
    EXPECT_EQ(daemon.wait_exit(), 0);
}

TEST_F(DaemonTest, closing_a_login_bash_leaves_no_process_thread_or_descriptor_behind) {
    DaemonProcess& daemon = start_serving();
    auto c = client();
    ASSERT_TRUE(c);
    const std::size_t threads = daemon.threads(), descriptors = daemon.descriptors();
    pid_t pid = 0;
    const std::string id = open(*c, "/bin/bash", std::nullopt, 80, 24, &pid);
    ASSERT_TRUE(input(*c, id, "echo up-$((20+22))\r"));
    ASSERT_NE(c->read_output_until(id, "up-42"), "");

    auto closed = c->call("c", Method::PtyClose, Value{{"session", id}});
    ASSERT_TRUE(closed && closed->ok);
    EXPECT_TRUE(eventually([&] { return !alive(pid); })) << "bash outlived its session";
    EXPECT_TRUE(eventually([&] {
        return daemon.threads() <= threads && daemon.descriptors() <= descriptors;
    })) << daemon.threads() << " threads, " << daemon.descriptors() << " descriptors";
}

TEST_F(DaemonTest, sessions_report_their_exit_codes_though_the_launcher_ignored_sigchld) {
    DaemonProcess& daemon = start({.env = env(), .ignored_signals = {SIGCHLD}});
    ASSERT_TRUE(daemon.wait_started(socket_path())) << daemon.stderr_text();
    auto c = client();
    ASSERT_TRUE(c);
    const std::string id = open(*c, script("three.sh", "exit 3"));
    EXPECT_EQ(exit_event(*c, id), (Value{{"code", 3}, {"session", id}}));
}

TEST_F(DaemonTest, shells_inherit_no_descriptor_of_the_daemon) {
    start_serving();
    const std::string shell = script("idle.sh", "exec sleep 600");
    auto one = client();
    auto two = client();
    ASSERT_TRUE(one && two);
    std::vector<pid_t> pids(4);
    open(*one, shell, std::nullopt, 80, 24, &pids[0]);
    open(*two, shell, std::nullopt, 80, 24, &pids[1]);
    open(*one, shell, std::nullopt, 80, 24, &pids[2]);
    open(*two, shell, std::nullopt, 80, 24, &pids[3]);

    // Once the script has become sleep, its descriptors are what the daemon handed down: the
    // terminal, and none of the lock, the sockets or the other sessions' terminals. (Numbers of
    // x86-64 system calls: 230 clock_nanosleep, 35 nanosleep.)
    for (pid_t pid : pids) {
        const std::string proc = "/proc/" + std::to_string(pid);
        // Asleep in the sleep call: the loader has closed what it opened to start sleep.
        ASSERT_TRUE(eventually([&] {
            const std::string call = read_file(proc + "/syscall");
            return read_file(proc + "/comm") == "sleep\n" &&
                   (call.starts_with("230 ") || call.starts_with("35 "));
        })) << read_file(proc + "/syscall");
        int count = 0;
        for (const auto& fd : fs::directory_iterator(proc + "/fd")) {
            const auto target = fs::read_symlink(fd.path()).string();
            EXPECT_EQ(target.rfind("/dev/pts/", 0), 0u) << fd.path() << " -> " << target;
            ++count;
        }
        EXPECT_EQ(count, 3) << proc;
    }
}

TEST_F(DaemonTest, a_second_client_takes_over_a_session_with_its_output_after_the_first_left) {
    start_serving();
    const std::string shell =
        script("lines.sh", "i=1; while [ $i -le 400 ]; do echo \"L$i\"; i=$((i+1)); done\n"
                           "echo first-done; read x; echo \"got:$x\"; exec sleep 600");
    std::string id, first_saw;
    {
        auto first = client({"w"});
        ASSERT_TRUE(first);
        id = open(*first, shell, "w");
        first_saw = first->read_output_until(id, "first-done\r\n");
        ASSERT_NE(first_saw, "");
    }

    auto second = client({"w"});
    ASSERT_TRUE(second);
    auto listed = second->call("l", Method::PtyList);
    ASSERT_TRUE(listed && listed->ok);
    const Value& sessions = (*listed->result)["sessions"];
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["session"], id);
    EXPECT_EQ(sessions[0]["owner"], "w");

    EXPECT_EQ(second->read_output_until(id, "first-done\r\n"), first_saw);
    ASSERT_TRUE(input(*second, id, "again\r"));
    EXPECT_NE(second->read_output_until(id, "got:again"), "");

    // A client that names no owner sees nothing and takes nothing over.
    auto third = client();
    ASSERT_TRUE(third);
    auto none = third->call("l", Method::PtyList);
    ASSERT_TRUE(none && none->ok);
    EXPECT_EQ((*none->result)["sessions"].size(), 0u);
}

TEST_F(DaemonTest, shutdown_replies_before_the_socket_closes_and_leaves_running_shells_alone) {
    DaemonProcess& daemon = start_serving();
    // It holds SIGTERM blocked, so that a signal sent to it stays pending, and ignores the
    // SIGHUP the kernel sends when the terminal goes with the daemon.
    const std::string shell =
        script("stay.sh", std::string("trap '' HUP\nZUQ_PROBE_HOLD=1 exec ") + ZUQ_PTY_PROBE);
    auto c = client();
    ASSERT_TRUE(c);
    pid_t pid = 0;
    const std::string id = open(*c, shell, std::nullopt, 80, 24, &pid);
    ASSERT_NE(c->read_output_until(id, "held"), "");

    auto reply = c->call("sd", Method::Shutdown);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ok);
    EXPECT_EQ(reply->result, Value::object());
    EXPECT_TRUE(c->wait_closed());
    EXPECT_EQ(daemon.wait_exit(), 0);
    EXPECT_EQ(daemon.stderr_text(), kPrefix + socket_path() + "\n");

    // A signal the daemon sent is pending by the time it has exited.
    EXPECT_TRUE(alive(pid));
    EXPECT_FALSE(zuq::test::is_pending(pid, SIGTERM)) << "the shell was signalled";
}

TEST_F(DaemonTest, a_broken_frame_ends_only_its_own_connection_and_is_logged) {
    DaemonProcess& daemon = start_serving();
    auto good = client();
    ASSERT_TRUE(good);
    auto bad = FrameClient::connect(socket_path());
    ASSERT_TRUE(bad);
    ASSERT_TRUE(bad->send_raw(std::string("\x00\x89\x54\x40", 4)));  // 9,000,000
    EXPECT_TRUE(bad->wait_closed());
    EXPECT_TRUE(daemon.wait_for_stderr(kPrefix + "フレーム: frame is too large: 9000000\n"));
    auto listed = good->call("l", Method::PtyList);
    EXPECT_TRUE(listed && listed->ok);
}

TEST_F(DaemonTest, a_client_that_leaves_with_a_reply_unread_ends_without_a_log_line) {
    DaemonProcess& daemon = start_serving();
    {
        auto c = client();
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send_request("l", Method::PtyList));
        pollfd reply{c->fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&reply, 1, 20000), 1);
    }  // closed with the reply unread: the daemon's next receive is reset
    fs::remove(socket_path());
    EXPECT_EQ(daemon.wait_exit(), 0);
    EXPECT_EQ(daemon.stderr_text(), kPrefix + socket_path() + "\n" + kPrefix + "ソケット " +
                                        socket_path() + " が無くなったため終了します\n");
}

TEST_F(DaemonTest, started_with_its_standard_streams_closed_it_writes_nothing_into_a_client) {
    DaemonProcess& daemon = start({.env = env(), .standard_streams_closed = true});
    std::optional<FrameClient> first;
    ASSERT_TRUE(eventually([&] {
        if (auto c = client()) {
            first.emplace(std::move(*c));
        }
        return first.has_value();
    }));
    // Something the daemon logs: it must not reach the first client's stream. The line is
    // written before the connection's thread ends, so it is out once the threads are back to
    // what the first client alone needs.
    const std::size_t threads = daemon.threads();
    auto bad = FrameClient::connect(socket_path());
    ASSERT_TRUE(bad);
    ASSERT_TRUE(bad->send_raw(std::string("\x00\x89\x54\x40", 4)));
    EXPECT_TRUE(bad->wait_closed());
    ASSERT_TRUE(eventually([&] { return daemon.threads() == threads; })) << daemon.threads();
    ASSERT_TRUE(first->send_request("l", Method::PtyList));
    auto frame = first->read();
    ASSERT_TRUE(frame) << "a stray frame broke the stream";
    const auto* listed = std::get_if<zuq_proto::Response>(&frame->message);
    ASSERT_TRUE(listed) << "a stray frame";
    EXPECT_EQ(listed->id, "l");
    EXPECT_TRUE(listed->ok);
}

// --- the accept loop's checks and the socket watcher --------------------------------------------

TEST_F(DaemonTest, out_of_descriptors_the_accept_loop_pauses_logs_once_and_serves_again) {
#if defined(__SANITIZE_ADDRESS__)
    // That build also has UndefinedBehaviorSanitizer, whose vptr check probes memory through a
    // pipe: in a process without descriptors it cannot, reports a virtual call it has not
    // checked before as an error, and the build does not recover from errors.
    GTEST_SKIP() << "the sanitizers of this build need descriptors themselves";
#endif
    DaemonProcess& daemon = start_serving();
    auto first = client();
    ASSERT_TRUE(first);
    // Lower the daemon's limit to its lowest free descriptor number. That number is the one its
    // waiting accept has already taken: the next client gets it, and its connection ends for
    // want of descriptors; from then on nothing more can be opened.
    std::set<int> used;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(daemon.pid()) + "/fd")) {
        used.insert(std::stoi(fd.path().filename().string()));
    }
    int lowest_free = 0;
    while (used.count(lowest_free)) {
        ++lowest_free;
    }
    rlimit old{};
    ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, nullptr, &old), 0);
    rlimit low{static_cast<rlim_t>(lowest_free), old.rlim_max};
    ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
    auto spent = FrameClient::connect(socket_path());
    ASSERT_TRUE(spent);
    EXPECT_TRUE(spent->wait_closed());

    auto waiting = FrameClient::connect(socket_path());  // waits in the listen backlog
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(waiting->send_request("h", Method::Hello));
    const std::string line = kPrefix + "accept: Too many open files (os error 24)\n";
    ASSERT_TRUE(daemon.wait_for_stderr(line));
    // The accept loop (the main thread) pauses between its attempts: a whole round after the
    // first log line means it has failed again since, and must not have logged that.
    ASSERT_TRUE(one_more_round(daemon.pid(), daemon.pid()));
    const std::string log = daemon.stderr_text();
    std::size_t lines = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << log.substr(0, 400);

    ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &old, nullptr), 0);
    auto hello = next_response(*waiting);
    ASSERT_TRUE(hello) << "the waiting client was not served: " << daemon.stderr_text().substr(0, 2000);
    EXPECT_TRUE(hello->ok);
}

TEST_F(DaemonTest, after_a_mode_change_new_clients_are_refused_and_the_daemon_ends_with_the_last) {
    DaemonProcess& daemon = start_serving();
    auto first = client();
    ASSERT_TRUE(first);

    ASSERT_EQ(::chmod(socket_path().c_str(), 0644), 0);
    EXPECT_TRUE(refused(FrameClient::connect(socket_path())));
    EXPECT_TRUE(daemon.wait_for_stderr(kPrefix + "ソケットが 0600 ではないため接続を拒否しました\n"));

    // The connection accepted before keeps the daemon serving past the watcher's checks.
    ASSERT_TRUE(one_more_round(daemon.pid(), watcher_thread(daemon.pid())));
    EXPECT_TRUE(daemon.running());
    auto listed = first->call("l", Method::PtyList);
    EXPECT_TRUE(listed && listed->ok);

    // Mode 0600 again: new clients are served, but the file is no longer the one bound.
    ASSERT_EQ(::chmod(socket_path().c_str(), 0600), 0);
    auto second = client();
    EXPECT_TRUE(second);
    EXPECT_TRUE(daemon.running());

    first.reset();
    second.reset();
    EXPECT_EQ(daemon.wait_exit(), 0);
    const std::string log = daemon.stderr_text();
    const std::string last = kPrefix + "ソケット " + socket_path() + " が無くなったため終了します\n";
    ASSERT_GE(log.size(), last.size());
    EXPECT_EQ(log.substr(log.size() - last.size()), last) << log;
}

struct Replacement {
    const char* name;
    std::function<void(const std::string& path)> apply;
};

void PrintTo(const Replacement& r, std::ostream* os) { *os << r.name; }

class SocketReplaced : public DaemonTest, public ::testing::WithParamInterface<Replacement> {};

TEST_P(SocketReplaced, the_daemon_serves_its_client_then_exits_0_once_the_client_leaves) {
    DaemonProcess& daemon = start_serving();
    auto c = client();
    ASSERT_TRUE(c);
    GetParam().apply(socket_path());

    // The watcher has looked at the replaced file at least once.
    ASSERT_TRUE(one_more_round(daemon.pid(), watcher_thread(daemon.pid())));
    EXPECT_TRUE(daemon.running());
    auto listed = c->call("l", Method::PtyList);
    EXPECT_TRUE(listed && listed->ok);

    c.reset();
    EXPECT_EQ(daemon.wait_exit(), 0);
    EXPECT_EQ(daemon.stderr_text(), kPrefix + socket_path() + "\n" + kPrefix + "ソケット " +
                                        socket_path() + " が無くなったため終了します\n");
}

INSTANTIATE_TEST_SUITE_P(
    DaemonTest, SocketReplaced,
    ::testing::Values(
        Replacement{"removed", [](const std::string& p) { fs::remove(p); }},
        Replacement{"regular_file",
                    [](const std::string& p) {
                        fs::remove(p);
                        write_file(p, "x");
                    }},
        Replacement{"other_socket",
                    [](const std::string& p) {
                        fs::remove(p);
                        leave_stale_socket(p);
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DaemonTest, with_no_client_left_a_removed_socket_ends_the_daemon) {
    DaemonProcess& daemon = start_serving();
    {
        // A client that comes and goes without a word is neither logged nor counted afterwards.
        auto quiet = FrameClient::connect(socket_path());
        ASSERT_TRUE(quiet);
    }
    auto c = client();
    ASSERT_TRUE(c);
    c.reset();
    fs::remove(socket_path());
    EXPECT_EQ(daemon.wait_exit(), 0);
    EXPECT_EQ(daemon.stderr_text(), kPrefix + socket_path() + "\n" + kPrefix + "ソケット " +
                                        socket_path() + " が無くなったため終了します\n");
}

TEST_F(DaemonTest, a_client_of_another_uid_is_refused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the daemon as an unprivileged user";
    }
    ASSERT_EQ(::chown(dir_.path().c_str(), kNobody, kNobody), 0);
    ::chmod(dir_.path().c_str(), 0755);
    DaemonProcess& daemon = start({.env = {{"ZUQ_DATA_DIR", data_dir()}}, .uid = kNobody});
    ASSERT_TRUE(daemon.wait_started(socket_path())) << daemon.stderr_text();
    struct stat st {};
    ASSERT_EQ(::lstat(socket_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);

    // Root may reach the socket, but it is not the daemon's user.
    EXPECT_TRUE(refused(FrameClient::connect(socket_path())));
    EXPECT_TRUE(daemon.wait_for_stderr(kPrefix + "別の UID からの接続を拒否しました\n"));
    EXPECT_TRUE(daemon.running());
}

}  // namespace

#include "ptyd/daemon/daemon.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <variant>

#include "ptyd/daemon/serve/run.hpp"
#include "ptyd/daemon/session/table.hpp"
#include "ptyd/sys/error.hpp"
#include "ptyd/sys/paths.hpp"

namespace zuq_ptyd {

using zuq_sys::error_text;
using zuq_sys::paths::display;

void log_line(std::string_view text) {
    std::string line = "zuq-ptyd: ";
    line += text;
    line += '\n';
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

namespace {

using Counter = std::shared_ptr<std::atomic<std::size_t>>;
using Sessions = std::shared_ptr<session::Sessions>;

// The socket file's type and permission bits must say: a socket, readable and writable by its
// owner alone. The set-id and sticky bits do not matter.
constexpr mode_t kModeMask = 0xF1FF;
constexpr mode_t kPrivateSocket = 0xC180;

// Why an accepted connection is refused, or none when it may be served.
std::optional<std::string> refusal(int connection, const std::string& socket_path, uid_t own_uid) {
    struct stat st {};
    if (::lstat(socket_path.c_str(), &st) != 0) {
        return "ソケットを確かめられません: " + error_text(zuq_sys::last_os_error());
    }
    if ((st.st_mode & kModeMask) != kPrivateSocket) {
        return std::string("ソケットが 0600 ではないため接続を拒否しました");
    }
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
        return "getpeereid: " + error_text(zuq_sys::last_os_error());
    }
    if (peer.uid != own_uid) {
        return std::string("別の UID からの接続を拒否しました");
    }
    return std::nullopt;
}

void serve_connection(zuq::base::Fd connection, Sessions sessions, Counter live) {
    if (auto result = serve::run(std::move(connection), sessions); !result) {
        log_line(result.error());
    }
    // Last: the watcher must not end the daemon while this thread still works.
    live->fetch_sub(1);
}

// Failures of accept that last until something is freed (descriptors, memory): retrying at
// once would spin and flood the log while the connection waits in the backlog.
bool out_of_resources(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

constexpr auto RESOURCE_PAUSE = std::chrono::milliseconds(100);

[[noreturn]] void accept_loop(int listener, const std::string& socket_path, uid_t own_uid,
                              const Sessions& sessions, const Counter& live) {
    bool starved = false;  // the last attempts ran out of resources; logged once
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            if (error == EINTR) {
                continue;
            }
            if (!out_of_resources(error)) {
                log_line("accept: " + zuq_sys::os_error_text(error));
                continue;
            }
            if (!starved) {
                log_line("accept: " + zuq_sys::os_error_text(error));
                starved = true;
            }
            std::this_thread::sleep_for(RESOURCE_PAUSE);
            continue;
        }
        starved = false;
        zuq::base::Fd connection(fd);
        if (auto refused = refusal(connection.get(), socket_path, own_uid)) {
            log_line(*refused);
            continue;
        }
        live->fetch_add(1);
        try {
            // Detached: the thread ends with its connection and lowers the counter itself.
            std::thread(serve_connection, std::move(connection), sessions, live).detach();
        } catch (const std::system_error& e) {
            // No thread for this client: it is closed, and the daemon goes on serving the others.
            live->fetch_sub(1);
            log_line(std::string("接続のスレッドを開始できません: ") + e.what());
        }
    }
}

}  // namespace

bool watch_socket(std::string socket_path, zuq_sys::unix::SocketId id, Counter live_connections) {
    auto watch = [path = std::move(socket_path), id, live = std::move(live_connections)] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            auto now = zuq_sys::unix::SocketId::of(path);
            if (now && *now == id) {
                continue;
            }
            if (live->load() == 0) {
                log_line("ソケット " + display(path) + " が無くなったため終了します");
                std::_Exit(0);
            }
        }
    };
    try {
        // Detached: it runs for the process's life and may end the process itself.
        std::thread(std::move(watch)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

int run() {
    if (auto migrated = zuq_sys::paths::migrate_legacy_data(); !migrated) {
        log_line("旧データを移行できません: " + migrated.error());
    }
    auto path = zuq_sys::unix::socket_path("ptyd.sock");
    if (!path) {
        log_line(path.error());
        return 1;
    }
    const std::string shown = display(*path);

    zuq::base::Fd lock;
    auto locked = zuq_sys::unix::try_lock_socket(*path);
    if (auto* held = std::get_if<zuq_sys::unix::Locked>(&locked)) {
        lock = std::move(held->fd);
    } else if (std::holds_alternative<zuq_sys::unix::LockHeld>(locked)) {
        log_line("すでに起動しています (" + shown + ")");
        return 0;
    } else {
        const auto& failed = std::get<zuq_sys::unix::LockFailed>(locked);
        log_line("ロックできません " + shown + ": " + error_text(failed.error) + " (bind で確認します)");
    }

    auto bound = zuq_sys::unix::bind_private(*path);
    if (auto* failed = std::get_if<zuq_sys::unix::Failed>(&bound)) {
        log_line("ソケット " + shown + ": " + error_text(failed->error));
        return 1;
    }
    if (std::holds_alternative<zuq_sys::unix::AlreadyRunning>(bound)) {
        log_line("すでに起動しています (" + shown + ")");
        return 0;
    }
    auto& listening = std::get<zuq_sys::unix::Bound>(bound);
    log_line(shown);

    const uid_t own_uid = ::getuid();
    auto sessions = std::make_shared<session::Sessions>();
    auto live = std::make_shared<std::atomic<std::size_t>>(0);
    if (!watch_socket(*path, listening.id, live)) {
        log_line("ソケットを見張るスレッドを開始できません");
        std::_Exit(101);
    }
    accept_loop(listening.fd.get(), *path, own_uid, sessions, live);
}

namespace {

// Descriptors 0 to 2 that the launcher left closed are opened on /dev/null, before anything else
// is: otherwise the lock, the socket or a client's connection would get those numbers, and log
// lines meant for standard error would land in a client's frame stream.
void open_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // The lowest free number is this one. Not close-on-exec: it is a standard stream, and the
        // shells get their own on the terminal anyway.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) {
            ::close(opened);
        }
    }
}

}  // namespace

int main() {
    open_standard_streams();
    ::signal(SIGPIPE, SIG_IGN);
    // A launcher that ignores SIGCHLD would have the kernel reap the shells, and every exit code
    // would be lost.
    ::signal(SIGCHLD, SIG_DFL);
    return run();
}

}  // namespace zuq_ptyd

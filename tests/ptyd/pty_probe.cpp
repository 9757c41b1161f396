// A stand-in shell for the pty tests: prints what it was started with and exits with status 3
// (or $ZUQ_PROBE_EXIT). Scripts lose their argument zero to the interpreter, so argument zero
// checks need a real program. With $ZUQ_PROBE_COUNT_TERMINALS set it prints nothing and exits
// with the number of terminal descriptors it holds besides 0 to 2 (another session's, leaked).
// With $ZUQ_PROBE_HOLD set it blocks SIGTERM, SIGCONT and SIGWINCH, prints "held" and sleeps for a
// minute: a signal sent to it stays pending, where /proc/PID/status shows it.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

namespace {

int terminals_beyond_standard_streams() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return 100;
    }
    while (dirent* entry = readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        char target[256] = {};
        if (entry->d_name[0] == '.' || fd <= 2 || fd == dirfd(dir)) {
            continue;
        }
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
            std::string(target).rfind("/dev/pt", 0) == 0) {
            ++count;
        }
    }
    closedir(dir);
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    (void)argc;
    if (getenv("ZUQ_PROBE_COUNT_TERMINALS") != nullptr) {
        return terminals_beyond_standard_streams();
    }
    if (getenv("ZUQ_PROBE_HOLD") != nullptr) {
        sigset_t held;
        sigemptyset(&held);
        sigaddset(&held, SIGTERM);
        sigaddset(&held, SIGCONT);
        sigaddset(&held, SIGWINCH);
        sigprocmask(SIG_BLOCK, &held, nullptr);
        fputs("held\n", stdout);
        fflush(stdout);
        sleep(60);
        return 0;
    }
    std::string out = "argv0=" + std::string(argv[0]) + "\n";
    for (char** e = environ; *e != nullptr; ++e) {
        out += "env:" + std::string(*e) + "\n";
    }
    char cwd[4096];
    out += "cwd=" + std::string(getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
    struct sigaction pipe_action {};
    sigaction(SIGPIPE, nullptr, &pipe_action);
    out += std::string("sigpipe=") + (pipe_action.sa_handler == SIG_IGN ? "ign" : "dfl") + "\n";
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    out += std::string("usr1blocked=") + (sigismember(&mask, SIGUSR1) ? "yes" : "no") + "\n";
    out += "fds=";
    if (DIR* dir = opendir("/proc/self/fd")) {
        int own = dirfd(dir);
        while (dirent* entry = readdir(dir)) {
            int fd = std::atoi(entry->d_name);
            if (entry->d_name[0] != '.' && fd > 2 && fd != own) {
                out += std::to_string(fd) + ",";
            }
        }
        closedir(dir);
    }
    out += "\nend\n";
    fputs(out.c_str(), stdout);
    fflush(stdout);
    const char* code = getenv("ZUQ_PROBE_EXIT");
    return code ? std::atoi(code) : 3;
}

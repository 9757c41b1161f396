#pragma once

// A child process standing for the running application in tests of the relaunch: it lives until
// end() or the object's destruction kills and reaps it.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zuq::test {

class StandInProcess {
  public:
    StandInProcess() : pid_(::fork()) {
        if (pid_ == 0) {
            for (;;) {
                ::pause();
            }
        }
    }
    ~StandInProcess() { end(); }
    StandInProcess(const StandInProcess&) = delete;
    StandInProcess& operator=(const StandInProcess&) = delete;

    // Negative when the fork failed or once ended.
    pid_t pid() const { return pid_; }
    void end() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_;
};

}  // namespace zuq::test

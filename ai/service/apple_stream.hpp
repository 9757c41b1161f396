#pragma once

#include <mutex>
#include <string>

namespace zuq::ai {

// The text of the on-device stream, read by `partial:`. One per process (`shared`); every operation
// takes the lock for its own access only, so it is safe from any thread.
class AppleStream {
  public:
    static AppleStream& shared();

    void begin();                    // buffer empty, running
    void end();                      // not running; buffer kept
    void set(std::string snapshot);  // buffer replaced by the snapshot
    std::string text() const;
    bool active() const;

  private:
    AppleStream() = default;
    mutable std::mutex lock;
    std::string buffer;    // the latest snapshot of the on-device stream
    bool running = false;  // true while `partial:` follows the on-device stream
};

}  // namespace zuq::ai

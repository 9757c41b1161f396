#pragma once

namespace zuq::xpc {

// Marks work that keeps the service process alive although no connection is open (a running
// request or download). The listener ends an idle process only while no token exists.
class BackgroundWork {
  public:
    BackgroundWork();
    ~BackgroundWork();
    BackgroundWork(const BackgroundWork&) = delete;
    BackgroundWork& operator=(const BackgroundWork&) = delete;

    // Number of tokens alive in this process.
    static long count();
};

}  // namespace zuq::xpc

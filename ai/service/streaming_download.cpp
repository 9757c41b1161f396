/*
 * Runs one HTTP transfer on a worker thread and feeds its body into a bounded stream that the
 * consumer reads. start() launches transfer(), which drives the client; the client calls Receiver
 * first with the response and then with body pieces. When the stream has room again, its callback
 * resumes the paused client. The stream's finish carries the outcome, and the first finish wins.
 */
#include "ai/service/streaming_download.hpp"

#include <pthread.h>

#include <system_error>

namespace zuq::ai {

namespace {

// The dot test keeps lookalikes out: for parent "hf.co", "cdn.hf.co" has '.' at index 3 and
// passes, while "nothf.co" has 't' at index 2 and fails.
bool endsWithSubdomainOf(std::string_view host, std::string_view parent) {
    return host.size() > parent.size() && host.ends_with(parent) &&
           host[host.size() - parent.size() - 1] == '.';
}

https::Request clientRequest(StreamingDownload::Request request,
                             const StreamingDownload::Options& options) {
    https::Request r;
    r.url = std::move(request.url);
    r.headers = std::move(request.headers);
    // Holds its own copy of the hub, so the check does not depend on the lifetime of `options`.
    r.redirectHost = [hub = options.hub](std::string_view host) {
        return StreamingDownload::allowed(host, hub);
    };
    r.limits.connect = request.timeout;
    r.limits.idle = request.timeout;
    r.resolve = options.resolve;
    r.clock = options.clock;
    return r;
}

}  // namespace

// The response rule, and the body into the bounded stream.
class StreamingDownload::Receiver : public https::Sink {
  public:
    explicit Receiver(StreamingDownload& owner) : owner(owner) {}

    bool response(const https::Response& response) override {
        if (response.status != 200 && response.status != 206) {
            owner.stream.finish(QwenFailure{QwenState::Failure::network});
            return false;
        }
        // Set here, ahead of any body piece, so the flag is visible before the first chunk. With
        // offset 1000, a 200 sets it and a 206 does not; with offset 0 a 200 is the normal answer.
        if (owner.resumeOffset > 0 && response.status == 200) {
            owner.restartedFlag.store(true);
        }
        return true;
    }

    Take body(std::string_view piece) override {
        return owner.stream.offer(std::string(piece)) ? Take::all : Take::full;
    }

  private:
    StreamingDownload& owner;
};

// `options` is declared before `client` and `stream`, so it is ready when they are built; the
// parameter of that name is moved from by then, hence `this->options`.
StreamingDownload::StreamingDownload(Request request, std::int64_t resumeOffset, Options options)
    : resumeOffset(resumeOffset),
      options(std::move(options)),
      client(clientRequest(std::move(request), this->options)),
      stream(this->options.memoryBound, [this] { client.resume(); }) {}

StreamingDownload::~StreamingDownload() {
    cancel();
    // Joining here, before any member is destroyed, keeps `client` and `stream` alive for as long
    // as the worker uses them.
    if (worker.joinable()) {
        worker.join();
    }
}

void StreamingDownload::start() {
    if (started.exchange(true)) {
        return;
    }
    try {
        worker = std::thread([this] {
            pthread_setname_np(pthread_self(), "qwen-transfer");
            transfer();
        });
    } catch (const std::system_error& e) {
        stream.finish(PlatformError{std::string("cannot start the transfer: ") + e.what()});
    }
}

void StreamingDownload::cancel() {
    // A stop source remembers its request, so without this test a cancel before start() would stop
    // the later transfer at once.
    if (started.load()) {
        stopper.request_stop();
    }
}

bool StreamingDownload::allowed(std::optional<std::string_view> host, const ModelHub& hub) {
    if (!host) {
        return false;
    }
    const std::string hubHost = hub.hostName();
    const std::string aliasHost = hub.aliasHostName();
    return *host == hubHost || *host == aliasHost || endsWithSubdomainOf(*host, aliasHost) ||
           endsWithSubdomainOf(*host, hubHost);
}

bool StreamingDownload::allowed(std::optional<std::string_view> host) {
    return allowed(host, ModelHub::fromSettings());
}

void StreamingDownload::transfer() {
    Receiver receiver(*this);
    const auto done = client.run(receiver, stopper.get_token());
    if (done) {
        stream.finish();
        return;
    }
    // A response the rule refused has ended the stream already; this finish is then dropped.
    if (done.error().kind == https::Error::Kind::redirects) {
        // A redirect error counts as a network failure; other transport errors keep the client's
        // message.
        stream.finish(QwenFailure{QwenState::Failure::network});
    } else {
        stream.finish(PlatformError{done.error().message});
    }
}

}  // namespace zuq::ai

#pragma once

// A session table, one connection's writer on a socket pair with the test's client on the other
// end, and small shell scripts as the sessions' shells. TearDown kills every session's process
// group that is still alive and waits until every reader thread has let go of its session.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "ptyd/daemon/connection.hpp"
#include "ptyd/daemon/serve/open.hpp"
#include "ptyd/daemon/session/table.hpp"
#include "ptyd/daemon/writer.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace zuq_ptyd::test {

using zuq_proto::Event;
using zuq_proto::Response;
using zuq_proto::Value;

class SessionFixture : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        server_.reset(fds[0]);
        client_.emplace(fds[1]);
        auto started = wire::Writer::start(server_.get());
        ASSERT_TRUE(started);
        writer_ = *started;
    }

    void TearDown() override {
        // Signals again on every poll: a child caught between fork and setsid has no process
        // group yet, so it is also signalled by its own pid.
        const bool ended = zuq::test::eventually([&] {
            for (auto& weak : ptys_) {
                if (auto pty = weak.lock()) {
                    std::lock_guard lock(pty->mutex);
                    pty->value.signal_group(SIGKILL);
                    if (!pty->value.status()) ::kill(pty->value.pid(), SIGKILL);
                }
            }
            return readers_ended();
        });
        EXPECT_TRUE(ended) << "a reader thread is still running";
        writer_->shutdown();
    }

    // An executable /bin/sh script in the test's folder.
    std::string script(const std::string& name, const std::string& body) {
        const std::string path = dir_ / name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
        return path;
    }

    Value open_params(const std::string& shell, const std::string& cwd = {}) {
        return Value{{"shell", shell}, {"cwd", cwd.empty() ? dir_.path().string() : cwd}, {"cols", 80}, {"rows", 24}};
    }

    // serve::open with these params, and remember the session's terminal for TearDown (unless
    // the session has already ended).
    std::expected<void, serve::MethodError> open_raw(Value params, const std::string& request_id = "open") {
        auto result = serve::open(zuq_proto::Request{request_id, zuq_proto::Method::PtyOpen, std::move(params)},
                                  writer_, sessions_, connection_);
        std::lock_guard lock(sessions_->mutex);
        for (auto& [id, entry] : sessions_->entries) {
            bool known = false;
            for (auto& weak : ptys_) known = known || weak.lock() == entry.pty;
            if (!known) ptys_.push_back(entry.pty);
        }
        return result;
    }

    // Opens a session of `shell` and reads its reply; the session id, or "" on failure.
    std::string open(const std::string& shell) {
        auto opened = open_raw(open_params(shell));
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
        auto frame = client_->read();
        if (!frame || !std::holds_alternative<Response>(frame->message)) {
            ADD_FAILURE() << "no reply to pty_open";
            return {};
        }
        const auto& response = std::get<Response>(frame->message);
        EXPECT_TRUE(response.ok);
        return response.result ? response.result->value("session", "") : "";
    }

    // The next pty_exit of `id`, skipping output; none at the deadline or the end of the stream.
    std::optional<std::int32_t> exit_code(const std::string& id) {
        while (auto event = client_->next_event()) {
            if (event->event == "pty_exit" && event->data.value("session", "") == id) {
                return event->data["code"].get<std::int32_t>();
            }
        }
        return std::nullopt;
    }

    // Queues a marker on the writer and reads up to it: what arrived before it, one line per
    // frame ("" when nothing did). Everything queued before this call is among them.
    std::string frames_before_marker() {
        EXPECT_TRUE(writer_->queue(zuq_proto::Frame{
            .version = 2, .message = zuq_proto::Event{"marker", nullptr}}));
        std::string seen;
        while (auto frame = client_->read()) {
            const auto* event = std::get_if<zuq_proto::Event>(&frame->message);
            if (event != nullptr && event->event == "marker") {
                return seen;
            }
            seen += (event != nullptr ? event->event : std::string("response")) + "\n";
        }
        ADD_FAILURE() << "the marker never arrived";
        return seen;
    }

    // A copy of the session's entry parts, if it is in the table.
    std::optional<session::Entry> entry(const std::string& id) {
        std::lock_guard lock(sessions_->mutex);
        auto it = sessions_->entries.find(id);
        if (it == sessions_->entries.end()) return std::nullopt;
        return it->second;
    }

    bool in_table(const std::string& id) { return entry(id).has_value(); }

    // Whether every reader thread started so far has ended: each holds the table until its end.
    bool readers_ended() const { return sessions_.use_count() == 1; }

    zuq::test::TempDir dir_;
    zuq::base::Fd server_;
    std::optional<zuq::test::FrameClient> client_;
    std::shared_ptr<wire::Writer> writer_;
    std::shared_ptr<session::Sessions> sessions_ = std::make_shared<session::Sessions>();
    serve::Connection connection_;
    std::vector<std::weak_ptr<session::Locked<zuq_sys::pty::Pty>>> ptys_;
};

}  // namespace zuq_ptyd::test

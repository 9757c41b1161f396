#pragma once

// Connections served by serve::run over socket pairs, all sharing one session table, with the
// test's protocol client on the other end of each. Sessions are small shell scripts. TearDown
// closes the clients, waits for every connection thread, kills what is left of the sessions and
// waits until their reader threads have let go.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ptyd/daemon/serve/run.hpp"
#include "ptyd/daemon/session/table.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace zuq_ptyd::test {

using zuq_proto::Method;
using zuq_proto::Value;

class ServeFixture : public ::testing::Test {
protected:
    struct Served {
        zuq::test::FrameClient client;
        std::shared_future<std::expected<void, std::string>> result;
    };

    void TearDown() override {
        for (auto& served : served_) {
            served->client.close();
        }
        for (auto& served : served_) {
            served->result.wait();
        }
        track();
        for (auto& weak : ptys_) {
            if (auto pty = weak.lock()) {
                std::lock_guard lock(pty->mutex);
                pty->value.signal_group(SIGKILL);
            }
        }
        for (auto& weak : ptys_) {
            EXPECT_TRUE(zuq::test::eventually([&] { return weak.expired(); }))
                << "a reader thread is still running";
        }
    }

    // A new connection served on its own thread; the returned client is the test's end.
    zuq::test::FrameClient& connect() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        auto served = std::make_unique<Served>(Served{zuq::test::FrameClient(fds[1]), {}});
        served->result = std::async(std::launch::async, [fd = fds[0], sessions = sessions_] {
                             return serve::run(zuq::base::Fd(fd), sessions);
                         }).share();
        served_.push_back(std::move(served));
        return served_.back()->client;
    }

    // The connection's end: its text (or "" for a quiet end); waits for serve::run to return.
    std::string ending(const zuq::test::FrameClient& client) {
        for (auto& served : served_) {
            if (&served->client == &client) {
                const auto& result = served->result.get();
                return result ? "" : result.error();
            }
        }
        return "no such connection";
    }

    // An executable /bin/sh script in the test's folder.
    std::string script(const std::string& name, const std::string& body) {
        const std::string path = dir_ / name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
        return path;
    }

    // pty_open of `shell` on the client's connection; the session id, or "" on failure.
    std::string open(zuq::test::FrameClient& client, const std::string& shell,
                     std::optional<std::string> owner = std::nullopt, int cols = 80, int rows = 24) {
        Value params{{"shell", shell}, {"cwd", dir_.path().string()}, {"cols", cols}, {"rows", rows}};
        if (owner) {
            params["owner"] = *owner;
        }
        auto response = client.call("open", Method::PtyOpen, params);
        track();
        if (!response || !response->ok || !response->result) {
            ADD_FAILURE() << "pty_open failed";
            return {};
        }
        return response->result->value("session", "");
    }

    // Remembers every session's terminal so that TearDown can end it.
    void track() {
        std::lock_guard lock(sessions_->mutex);
        for (auto& [id, entry] : sessions_->entries) {
            bool known = false;
            for (auto& weak : ptys_) {
                known = known || weak.lock() == entry.pty;
            }
            if (!known) {
                ptys_.push_back(entry.pty);
            }
        }
    }

    std::optional<session::Entry> entry(const std::string& id) {
        std::lock_guard lock(sessions_->mutex);
        auto it = sessions_->entries.find(id);
        if (it == sessions_->entries.end()) {
            return std::nullopt;
        }
        return it->second;
    }

    std::size_t retained(const std::string& id) {
        auto parts = entry(id);
        if (!parts) {
            return 0;
        }
        std::lock_guard lock(parts->backlog->mutex);
        return parts->backlog->value.data().size();
    }

    bool attached(const std::string& id) {
        auto parts = entry(id);
        if (!parts) {
            return false;
        }
        std::lock_guard lock(parts->writer->mutex);
        return parts->writer->value != nullptr;
    }

    zuq::test::TempDir dir_;
    std::shared_ptr<session::Sessions> sessions_ = std::make_shared<session::Sessions>();
    std::vector<std::unique_ptr<Served>> served_;
    std::vector<std::weak_ptr<session::Locked<zuq_sys::pty::Pty>>> ptys_;
};

}  // namespace zuq_ptyd::test

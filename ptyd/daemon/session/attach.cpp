#include "ptyd/daemon/session/attach.hpp"

#include "base/utf8.hpp"
#include "ptyd/daemon/session/list.hpp"

namespace zuq_ptyd::session::attach {

namespace {

// Queues the retained text in pieces that never split a character; stops at the first failure.
void replay(const zuq_proto::PtySessionId& id, std::string_view data, wire::Writer& writer) {
    std::size_t start = 0;
    while (start < data.size()) {
        std::size_t end =
            zuq::base::utf8::next_boundary(data, std::min(start + REPLAY_CHUNK, data.size()));
        auto queued = writer.queue_replay(zuq_proto::Frame{
            zuq_proto::PROTOCOL_VERSION,
            zuq_proto::pty::output_event(id, std::string(data.substr(start, end - start)))});
        if (!queued) {
            return;
        }
        start = end;
    }
}

}  // namespace

void attach_for(Sessions& sessions, const std::shared_ptr<wire::Writer>& writer,
                const std::set<std::string>& owners,
                const std::set<zuq_proto::PtySessionId>& opened) {
    std::lock_guard table_lock(sessions.mutex);
    for (auto& [id, entry] : sessions.entries) {
        if (!list::is_visible(id, entry, owners, opened)) {
            continue;
        }
        std::lock_guard backlog_lock(entry.backlog->mutex);
        std::lock_guard slot_lock(entry.writer->mutex);
        if (entry.writer->value == writer) {
            continue;
        }
        entry.writer->value = writer;
        const Backlog& backlog = entry.backlog->value;
        replay(id, backlog.data(), *writer);
        if (backlog.alt_screen() && entry.rows > 1) {
            // A full-screen program redraws on a size change; going one row down and back makes
            // it paint the whole screen for the new client. Errors change nothing worth telling.
            std::lock_guard terminal_lock(entry.pty->mutex);
            (void)entry.pty->value.resize(entry.cols, static_cast<std::uint16_t>(entry.rows - 1));
            (void)entry.pty->value.resize(entry.cols, entry.rows);
        }
    }
}

}  // namespace zuq_ptyd::session::attach

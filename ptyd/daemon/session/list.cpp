/*
 * Decides which sessions a connection may see and builds its listing from the table. The listing
 * and the take-over of sessions share one visibility test, so a connection is attached to the same
 * sessions it would be shown.
 */
#include "ptyd/daemon/session/list.hpp"

namespace zuq_ptyd::session::list {

bool is_visible(const zuq_proto::PtySessionId& id, const Entry& entry,
                const std::set<std::string>& owners,
                const std::set<zuq_proto::PtySessionId>& opened) {
    if (opened.contains(id)) {
        return true;
    }
    // With no owner named, an unowned session stays hidden, so empty `owners` and `opened`
    // together show nothing.
    if (!entry.owner) {
        return !owners.empty();
    }
    return owners.contains(*entry.owner);
}

std::vector<zuq_proto::PtyInfo> list_infos(const Sessions& sessions,
                                           const std::set<std::string>& owners,
                                           const std::set<zuq_proto::PtySessionId>& opened) {
    std::vector<zuq_proto::PtyInfo> infos;
    for (const auto& [id, entry] : sessions.entries) {
        if (!is_visible(id, entry, owners, opened)) {
            continue;
        }
        const pid_t pid = entry.handle->pid();
        // The pid field is unsigned: a negative pid is sent as 0, not wrapped into a huge number.
        infos.push_back(zuq_proto::PtyInfo{
            .session = id,
            .pid = pid < 0 ? 0u : static_cast<std::uint32_t>(pid),
            .cols = entry.cols,
            .rows = entry.rows,
            .running = true,
            .owner = entry.owner,
            .start_cwd = entry.start_cwd,
        });
    }
    return infos;
}

}  // namespace zuq_ptyd::session::list

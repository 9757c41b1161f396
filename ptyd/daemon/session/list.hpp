#pragma once

// Which sessions a connection may see, and how they are listed in "pty_list".

#include <set>
#include <string>
#include <vector>

#include "ptyd/daemon/session/table.hpp"
#include "ptyd/proto/pty.hpp"

namespace zuq_ptyd::session::list {

// A session is visible to a connection that opened it; an unowned one to every connection that
// named some owner in "hello"; an owned one to connections that named its owner.
bool is_visible(const zuq_proto::PtySessionId& id, const Entry& entry,
                const std::set<std::string>& owners,
                const std::set<zuq_proto::PtySessionId>& opened);

// The visible sessions, in the table's order. The caller holds the table lock.
std::vector<zuq_proto::PtyInfo> list_infos(const Sessions& sessions,
                                           const std::set<std::string>& owners,
                                           const std::set<zuq_proto::PtySessionId>& opened);

}  // namespace zuq_ptyd::session::list

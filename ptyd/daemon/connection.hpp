#pragma once

// Connection: the state of one client connection, owned by its connection thread. The two sets
// decide which sessions the connection sees and takes over in "pty_list".

#include <set>
#include <string>

#include "ptyd/proto/messages.hpp"
#include "ptyd/proto/pty.hpp"

namespace zuq_ptyd::serve {

struct Connection {
    // Owner names the client acts for, from "hello"; byte order, no duplicates.
    std::set<std::string> owners;
    // Sessions opened on this connection and not closed through it.
    std::set<zuq_proto::PtySessionId> opened;

    // The owners are the strings of params' "owners" array; anything else (no params, another
    // type, non-string elements) contributes nothing and is no error. `opened` starts empty.
    static Connection with_owners(const zuq_proto::Value& params);
};

}  // namespace zuq_ptyd::serve

/*
 * Narrows untyped params step by step, from object to array to string, testing each type before
 * use, so input of the wrong shape yields fewer owners.
 */
#include "ptyd/daemon/connection.hpp"

namespace zuq_ptyd::serve {

Connection Connection::with_owners(const zuq_proto::Value& params) {
    Connection connection;
    if (!params.is_object()) {
        return connection;
    }
    const auto owners = params.find("owners");
    if (owners == params.end() || !owners->is_array()) {
        return connection;
    }
    for (const auto& owner : *owners) {
        if (owner.is_string()) {
            connection.owners.insert(owner.get<std::string>());
        }
    }
    return connection;
}

}  // namespace zuq_ptyd::serve

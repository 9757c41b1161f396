#pragma once

// One test certificate authority for a whole test program, trusted by our HTTPS clients through
// their setting ZUQ_CA_FILE. Its server certificate names the loopback test hosts below, which
// tests map to 127.0.0.1 with a resolve list of their own; nothing of this resolves elsewhere.

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/https_server.hpp"

namespace zuq::test {

// hub.test and alias.test with their subdomains, plus two names that must never be trusted as
// the hub: evil.test and xhub.test.
inline const std::vector<std::string>& testHostNames() {
    static const std::vector<std::string> names{"hub.test",     "*.hub.test", "alias.test",
                                                "*.alias.test", "evil.test",  "xhub.test"};
    return names;
}

// Made, and ZUQ_CA_FILE set, on the first call: call it before the test starts any thread.
inline const TestCa& trustedTestCa() {
    struct Trusted {
        TestCa ca{testHostNames()};
        Trusted() { ::setenv("ZUQ_CA_FILE", ca.ca_file().c_str(), 1); }
    };
    static const Trusted trusted;
    return trusted.ca;
}

// curl resolve entries that send every test host name on `port` to 127.0.0.1.
inline std::vector<std::string> loopbackResolve(std::uint16_t port) {
    std::vector<std::string> entries;
    for (const std::string& name : testHostNames()) {
        if (!name.starts_with("*.")) {
            entries.push_back(name + ":" + std::to_string(port) + ":127.0.0.1");
        }
    }
    for (const char* sub : {"cdn.hub.test", "eu.alias.test", "a.b.hub.test"}) {
        entries.push_back(std::string(sub) + ":" + std::to_string(port) + ":127.0.0.1");
    }
    return entries;
}

}  // namespace zuq::test

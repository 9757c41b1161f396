// The shared HTTPS trust (platform/https/trust.hpp) against the loopback HTTPS server.

#include <gtest/gtest.h>

#include <fstream>

#include "platform/https/client.hpp"
#include "platform/https/trust.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace zuq::test {
namespace {

// Both members are built anew for each test, so the requests a test counts are its own. The
// transfers take their trust from ZUQ_CA_FILE in the environment, so a test sets the variable
// through ScopedEnv before it calls get().
class HttpsTrustTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(zuq::https::global_init()); }

    // A GET of `url` through the HTTPS client: how the transfer failed (none: it succeeded), or
    // the error of configure_trust() (then no transfer).
    static std::expected<std::optional<zuq::https::Error::Kind>, std::string> get(
        const std::string& url) {
        zuq::https::Request request;
        request.url = url;
        request.limits.overall = std::chrono::seconds(60);
        const auto fetched = zuq::https::fetch(request);
        if (fetched) {
            return std::nullopt;
        }
        // A setup error keeps its message because the tests look into its wording. For the other
        // failures the kind is enough.
        if (fetched.error().kind == zuq::https::Error::Kind::setup) {
            return std::unexpected(fetched.error().message);
        }
        return fetched.error().kind;
    }

    HttpsServer server_{[](const Request&) { return Reply::text("trusted"); }};
    TempDir dir_;
};

// SetUp() has already initialised once on the main thread, so the four calls here are all repeats,
// possibly at the same moment.
TEST_F(HttpsTrustTest, GlobalInitCanBeCalledAgainFromAnyThread) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([] { EXPECT_TRUE(zuq::https::global_init()); });
    }
    for (auto& t : threads) {
        t.join();
    }
}

TEST_F(HttpsTrustTest, WithoutTheVariableOnlyTheSystemIsTrusted) {
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        ScopedEnv env("ZUQ_CA_FILE", value);
        const auto result = get(server_.url());
        // A result that holds a value shows only that the trust could be set up. Whether the
        // server was accepted is told by the value inside.
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, zuq::https::Error::Kind::transport);
    }
    // The handshake breaks off before an HTTP request is sent, so the server has nothing on
    // record.
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpsTrustTest, TheVariablesCertificatesAreTrustedToo) {
    ScopedEnv env("ZUQ_CA_FILE", server_.ca_file().c_str());
    const auto result = get(server_.url("localhost", "/feed.json"));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, std::nullopt);
    ASSERT_EQ(server_.requests().size(), 1u);

    // A certificate of another CA is still refused.
    HttpsServer other([](const Request&) { return Reply::text("other"); });
    // The variable is still set here, so the first server's CA is in force and being configured
    // with extra trust does not open the door to others.
    const auto refused = get(other.url());
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(*refused, zuq::https::Error::Kind::transport);
}

TEST_F(HttpsTrustTest, AFileThatCannotBeUsedIsAnErrorNamingIt) {
    const auto missing = dir_ / "no-such.pem";
    const auto not_pem = dir_ / "not.pem";
    std::ofstream(not_pem) << "just text\n";
    // One path does not exist, one is readable but holds no certificate, and one is a directory.
    for (const auto& path : {missing, not_pem, dir_.path()}) {
        ScopedEnv env("ZUQ_CA_FILE", path.c_str());
        const auto result = get(server_.url());
        ASSERT_FALSE(result) << path;
        EXPECT_NE(result.error().find("ZUQ_CA_FILE"), std::string::npos) << result.error();
        EXPECT_NE(result.error().find(path.string()), std::string::npos) << result.error();
    }
    // The loop's ScopedEnv objects have gone out of scope, so the variable is set again to see
    // that the reason reaches the message too.
    ScopedEnv env("ZUQ_CA_FILE", missing.c_str());
    EXPECT_NE(get(server_.url()).error().find("No such file"), std::string::npos);
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpsTrustTest, TheBundleKeepsTheSystemCertificatesBeforeTheExtraOnes) {
    // A CA standing in for the system's bundle and one for ZUQ_CA_FILE: both are trusted.
    TestCa system_ca;
    TestCa extra_ca;
    const auto bundle = zuq::https::combined_bundle(system_ca.ca_file(), extra_ca.ca_file());
    ASSERT_TRUE(bundle) << bundle.error();
    EXPECT_EQ(*bundle, system_ca.ca_pem() + extra_ca.ca_pem());

    HttpsServer system_server([](const Request&) { return Reply::text("a"); }, system_ca);
    HttpsServer extra_server([](const Request&) { return Reply::text("b"); }, extra_ca);
    // Handed over as ZUQ_CA_FILE, the combined bundle trusts both.
    const auto bundle_file = dir_ / "bundle.pem";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a fetch reads it.
    std::ofstream(bundle_file) << *bundle;
    ScopedEnv env("ZUQ_CA_FILE", bundle_file.c_str());
    for (const HttpsServer* server : {&system_server, &extra_server}) {
        // An expected that holds an error is not equal to nullopt, so this also fails on a setup
        // error.
        EXPECT_EQ(get(server->url()), std::nullopt) << server->url();
    }

    // Without a system bundle the extra file alone; a bundle without a final newline is kept
    // apart from the next certificate.
    EXPECT_EQ(zuq::https::combined_bundle(dir_ / "none.crt", extra_ca.ca_file()),
              extra_ca.ca_pem());
    const auto unterminated = dir_ / "unterminated.crt";
    std::string system_pem = system_ca.ca_pem();
    // Takes off the final newline. The result can equal the two full texts only if
    // combined_bundle() puts it back between them.
    system_pem.pop_back();
    std::ofstream(unterminated) << system_pem;
    EXPECT_EQ(zuq::https::combined_bundle(unterminated, extra_ca.ca_file()),
              system_ca.ca_pem() + extra_ca.ca_pem());
}

TEST_F(HttpsTrustTest, TheSystemBundleIsLibcurlsDefault) {
    const auto path = zuq::https::system_bundle_path(nullptr);
    // Where the bundle lies depends on how libcurl was built, so just the form of the path is
    // checked.
    EXPECT_FALSE(path.empty());
    EXPECT_TRUE(path.is_absolute()) << path;
}

}  // namespace
}  // namespace zuq::test

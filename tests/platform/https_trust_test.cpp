// The shared HTTPS trust (platform/https/trust.hpp) against the loopback HTTPS server.

#include <gtest/gtest.h>

#include <fstream>

#include "platform/https/trust.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace zuq::test {
namespace {

std::size_t discard(char*, std::size_t size, std::size_t n, void*) {
    return size * n;
}

class HttpsTrustTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(zuq::https::global_init()); }

    // A GET of `url` on a handle configured by configure_trust(); the transfer's result, or the
    // error of configure_trust() (then no transfer).
    std::expected<CURLcode, std::string> get(const std::string& url) {
        CURL* h = curl_easy_init();
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
        auto trust = zuq::https::configure_trust(h);
        if (!trust) {
            curl_easy_cleanup(h);
            return std::unexpected(trust.error());
        }
        const CURLcode code = curl_easy_perform(h);
        curl_easy_cleanup(h);
        return code;
    }

    HttpsServer server_{[](const Request&) { return Reply::text("trusted"); }};
    TempDir dir_;
};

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
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, CURLE_PEER_FAILED_VERIFICATION);
    }
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpsTrustTest, TheVariablesCertificatesAreTrustedToo) {
    ScopedEnv env("ZUQ_CA_FILE", server_.ca_file().c_str());
    const auto result = get(server_.url("localhost", "/feed.json"));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, CURLE_OK);
    ASSERT_EQ(server_.requests().size(), 1u);

    // A certificate of another CA is still refused.
    HttpsServer other([](const Request&) { return Reply::text("other"); });
    const auto refused = get(other.url());
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(*refused, CURLE_PEER_FAILED_VERIFICATION);
}

TEST_F(HttpsTrustTest, AFileThatCannotBeUsedIsAnErrorNamingIt) {
    const auto missing = dir_ / "no-such.pem";
    const auto not_pem = dir_ / "not.pem";
    std::ofstream(not_pem) << "just text\n";
    for (const auto& path : {missing, not_pem, dir_.path()}) {
        ScopedEnv env("ZUQ_CA_FILE", path.c_str());
        const auto result = get(server_.url());
        ASSERT_FALSE(result) << path;
        EXPECT_NE(result.error().find("ZUQ_CA_FILE"), std::string::npos) << result.error();
        EXPECT_NE(result.error().find(path.string()), std::string::npos) << result.error();
    }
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
    for (const HttpsServer* server : {&system_server, &extra_server}) {
        CURL* h = curl_easy_init();
        curl_blob blob{const_cast<char*>(bundle->data()), bundle->size(), CURL_BLOB_COPY};
        curl_easy_setopt(h, CURLOPT_URL, server->url().c_str());
        curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
        EXPECT_EQ(curl_easy_perform(h), CURLE_OK) << server->url();
        curl_easy_cleanup(h);
    }

    // Without a system bundle the extra file alone; a bundle without a final newline is kept
    // apart from the next certificate.
    EXPECT_EQ(zuq::https::combined_bundle(dir_ / "none.crt", extra_ca.ca_file()),
              extra_ca.ca_pem());
    const auto unterminated = dir_ / "unterminated.crt";
    std::string system_pem = system_ca.ca_pem();
    system_pem.pop_back();
    std::ofstream(unterminated) << system_pem;
    EXPECT_EQ(zuq::https::combined_bundle(unterminated, extra_ca.ca_file()),
              system_ca.ca_pem() + extra_ca.ca_pem());
}

TEST_F(HttpsTrustTest, TheSystemBundleIsLibcurlsDefault) {
    CURL* h = curl_easy_init();
    const auto path = zuq::https::system_bundle_path(h);
    curl_easy_cleanup(h);
    EXPECT_FALSE(path.empty());
    EXPECT_TRUE(path.is_absolute()) << path;
}

}  // namespace
}  // namespace zuq::test

// The on-device path and the host material, through the test build of the service whose system
// model is scripted by the request (see scripted_system_model.cpp).

#include <gtest/gtest.h>

#include "ai/service/prompts.hpp"
#include "tests/ai/ai_test_host.hpp"

namespace zuq::test {
namespace {

// Drives the scripted service with requests whose text says what the model does: stream snapshots,
// fail with a description or give back its instructions. A request that is no such script comes
// back as the whole prompt, so a test can compare the material built from the host's tabs, page
// and logs. The client lives in the test body and so goes before the fixture's environment.
class OnDeviceTest : public ::testing::Test {
  protected:
    ServiceEnvironment env{ZUQ_AI_SERVICE_SCRIPTED_BIN};
    std::shared_ptr<ScriptedHost> host = std::make_shared<ScriptedHost>();
};

// Each part between bars is a whole snapshot, not a piece to append: a, ab, abc ends as abc, where
// joining them would give aababc.
TEST_F(OnDeviceTest, snapshots_replace_the_text_and_the_last_one_is_the_answer) {
    TestClient client(env, host);
    EXPECT_EQ(client.one("partial"), "");
    const Generation g = client.generate("snapshots:a|ab|abc");
    ASSERT_TRUE(g.answered);
    EXPECT_EQ(g.text, "abc");
    EXPECT_EQ(g.error, std::nullopt);
    // The stream stays the partial answer after the reply.
    EXPECT_EQ(client.one("partial"), "abc");
}

// The last part is the error's description and the parts before it are snapshots: x and xy are
// streamed, then the stream fails.
TEST_F(OnDeviceTest, failed_stream_answers_its_description_and_keeps_the_last_snapshot) {
    TestClient client(env, host);
    const Generation g = client.generate("fail:x|xy|the stream broke");
    ASSERT_TRUE(g.answered);
    EXPECT_EQ(g.text, std::nullopt);
    EXPECT_EQ(g.error, "the stream broke");
    EXPECT_EQ(client.one("partial"), "xy");
}

TEST_F(OnDeviceTest, partial_follows_the_local_model_once_its_request_has_the_material) {
    TestClient client(env, host);
    ASSERT_EQ(client.generate("snapshots:done").text, "done");
    EXPECT_EQ(client.one("partial"), "done");
    // This request fails for want of a model, yet it moves partial to the local model's text,
    // which is empty.
    EXPECT_EQ(client.generateQwen("q").error, "qwen-not-installed");
    EXPECT_EQ(client.one("partial"), "");
}

TEST_F(OnDeviceTest, model_gets_the_system_prompt_as_instructions) {
    TestClient client(env, host);
    EXPECT_EQ(client.generate("instructions").text, std::string(ai::systemPrompt));
}

TEST_F(OnDeviceTest, host_that_exports_nothing_gives_both_fallbacks) {
    TestClient client(env, nullptr);
    EXPECT_EQ(client.generate("依頼文").text,
              "資料(ページ本文):\n(読めませんでした)\n\n資料(ログ):\n(なし)\n\n依頼:\n依頼文");
}

struct MaterialCase {
    const char* name;
    std::vector<std::string> tabs;
    std::optional<std::string> page;
    std::optional<std::string> logs;
    std::string request;
    std::string material;
};

class Material : public OnDeviceTest, public ::testing::WithParamInterface<MaterialCase> {};

TEST_P(Material, is_built_from_the_first_tabs_answers) {
    const MaterialCase& c = GetParam();
    host->tabs = c.tabs;
    host->page = c.page;
    host->logs = c.logs;
    TestClient client(env, host);
    const Generation g = client.generate(c.request);
    ASSERT_TRUE(g.answered);
    EXPECT_EQ(g.text, c.material);
}

// Ends right after the request heading, so that a case can append its own request.
const std::string no_material =
    "資料(ページ本文):\n(読めませんでした)\n\n資料(ログ):\n(なし)\n\n依頼:\n";

// The p and l of the first two cases must not turn up: without a usable first tab they are left
// out, and the second tab t is not tried instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, Material,
    ::testing::Values(
        MaterialCase{"no_tabs", {}, "p", "l", "q", no_material + "q"},
        MaterialCase{"empty_first_tab", {"", "t"}, "p", "l", "q", no_material + "q"},
        MaterialCase{"page_without_logs",
                     {"t"},
                     "本文",
                     "",
                     "q",
                     "資料(ページ本文):\n本文\n\n資料(ログ):\n(なし)\n\n依頼:\nq"},
        MaterialCase{
            "nil_answers_fall_back", {"t"}, std::nullopt, std::nullopt, "q", no_material + "q"},
        MaterialCase{"whitespace_is_not_empty",
                     {"t"},
                     " \n",
                     "\n",
                     "q",
                     "資料(ページ本文):\n \n\n\n資料(ログ):\n\n\n\n依頼:\nq"},
        MaterialCase{"empty_request",
                     {"t"},
                     "p",
                     "l",
                     "",
                     "資料(ページ本文):\np\n\n資料(ログ):\nl\n\n依頼:\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zuq::test

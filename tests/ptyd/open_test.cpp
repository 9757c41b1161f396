// Session opening: parameter and working-directory refusals, the shell's environment, the order
// of the reply and the first output, and session ids.

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "ptyd/daemon/serve/session_id.hpp"
#include "tests/ptyd/session_fixture.hpp"

namespace zuq_ptyd::test {
namespace {

using zuq::test::eventually;

// "s-" followed by 32 lowercase hexadecimal digits.
bool is_session_id(std::string_view id) {
    // The length 34 is the two characters of the prefix plus 32 digits. The digit search starts at
    // index 2 because the prefix itself is not hexadecimal and would otherwise be reported.
    return id.size() == 34 && id.starts_with("s-") &&
           id.find_first_not_of("0123456789abcdef", 2) == std::string_view::npos;
}

// Adds nothing to the fixture; the type exists so that these tests get a suite name of their own.
class OpenTest : public SessionFixture {};

// The order of reply and output is a race between the shell and the code that queues the reply, so
// one lucky run proves little; ten sessions are opened one after the other on the same connection.
TEST_F(OpenTest, the_reply_comes_before_the_first_output_even_when_the_shell_writes_at_once) {
    // The shell prints without waiting for input and then blocks in read, so it is still alive
    // when its table entry is looked up further down.
    const std::string shell = script("eager.sh", "printf 'first\\n'; read line");
    for (int round = 0; round < 10; ++round) {
        const std::string request_id = "open-" + std::to_string(round);
        ASSERT_TRUE(open_raw(open_params(shell), request_id));
        // Takes exactly one frame. If output had overtaken the reply, it would stand here and the
        // variant check below would stop the test before std::get could throw.
        auto frame = client_->read();
        ASSERT_TRUE(frame);
        ASSERT_TRUE(std::holds_alternative<Response>(frame->message)) << "round " << round;
        const auto& response = std::get<Response>(frame->message);
        EXPECT_EQ(response.id, request_id);
        ASSERT_TRUE(response.ok && response.result);
        // A missing "session" member gives an empty string, which the id check below reports as a
        // failure instead of an exception.
        const std::string id = response.result->value("session", "");
        EXPECT_TRUE(is_session_id(id)) << id;
        EXPECT_TRUE(connection_.opened.contains(id));
        // The id in the reply must already lead to a table entry, and the pid in the reply must be
        // that of the entry's own handle.
        auto parts = entry(id);
        ASSERT_TRUE(parts);
        EXPECT_EQ((*response.result)["pid"].get<std::int64_t>(), parts->handle->pid());
        // Output still has to arrive after the reply: the early text may be held back but not
        // dropped.
        EXPECT_NE(client_->read_output_until(id, "first"), "");
    }
}

TEST_F(OpenTest, the_shell_gets_the_terminal_variables_and_starts_as_a_login_shell) {
    const std::string shell = script(
        "env.sh",
        "printf 'T=%s C=%s P=%s V=%s S=%s\\n' \"$TERM\" \"$COLORTERM\" \"$TERM_PROGRAM\" \"$TERM_PROGRAM_VERSION\" \"$SHELL\"\n"
        "printf 'D=%s\\n' \"$(pwd -P)\"");
    const std::string id = open(shell);
    // The script prints the physical folder with pwd -P, so the expected path is made canonical
    // too; a temporary folder reached through a symlink would differ otherwise. The line ends in
    // "\r\n" because the terminal turns the script's "\n" into both characters.
    const std::string cwd_line = "D=" + std::filesystem::canonical(dir_.path()).string() + "\r\n";
    // Waits for the line the script prints last, so the line with the variables is already in the
    // collected text when it is searched.
    const std::string out = client_->read_output_until(id, cwd_line);
    EXPECT_NE(out.find("T=xterm-256color C=truecolor P=ZUQ V=0.1.66 S=" + shell + "\r\n"), std::string::npos) << out;
}

// One combination of the two locale variables. A null pointer and an empty string are different
// inputs here: the first removes the variable, the second sets it to nothing.
struct LangCase {
    const char* name;
    const char* lang;    // nullptr: absent
    const char* lc_all;  // nullptr: absent
    bool adds_lang;
    // GoogleTest finds this by argument-dependent lookup and prints the case name in failures
    // instead of the raw bytes of the struct.
    friend void PrintTo(const LangCase& c, std::ostream* os) { *os << c.name; }
};

// Runs in the test process itself and changes its real environment, so both variables are saved
// before each case and put back after it.
class ShellEnvironment : public ::testing::TestWithParam<LangCase> {
protected:
    void SetUp() override {
        for (const char* name : {"LANG", "LC_ALL"}) {
            const char* value = std::getenv(name);
            // Copies the text, since the pointer from getenv may stop being valid once setenv
            // runs. The optional keeps "absent" apart from "empty", which TearDown needs to choose
            // between unsetenv and setenv.
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
        }
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_P(ShellEnvironment, adds_lang_only_when_neither_lang_nor_lc_all_is_present) {
    const auto& c = GetParam();
    c.lang ? ::setenv("LANG", c.lang, 1) : ::unsetenv("LANG");
    c.lc_all ? ::setenv("LC_ALL", c.lc_all, 1) : ::unsetenv("LC_ALL");
    // The comparison is between vectors, so the order of the variables counts as well as their
    // values; LANG, when it is added, comes last.
    std::vector<std::pair<std::string, std::string>> want = {
        {"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"TERM_PROGRAM", "ZUQ"},
        {"TERM_PROGRAM_VERSION", "0.1.66"}, {"SHELL", "zsh"}};
    if (c.adds_lang) want.emplace_back("LANG", "en_US.UTF-8");
    EXPECT_EQ(serve::shell_environment("zsh"), want);
}

// The cases with an empty string show that presence decides, not content: LANG="" or LC_ALL="" is
// enough to keep LANG from being added. The case names become part of the test names, so they are
// limited to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Daemon, ShellEnvironment,
                         ::testing::Values(LangCase{"both_absent", nullptr, nullptr, true},
                                           LangCase{"lang_empty", "", nullptr, false},
                                           LangCase{"lang_set", "ja_JP.UTF-8", nullptr, false},
                                           LangCase{"only_lc_all", nullptr, "C", false},
                                           LangCase{"only_lc_all_empty", nullptr, "", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OpenTest, refusals_leave_the_table_unchanged) {
    const std::string file = script("plain.sh", "exit 0");
    const std::string shell = file;
    // Each tuple is a name, the parameters, the expected code and the start of the expected
    // message. Strings with a NUL are built with an explicit length or a one-character string,
    // because a plain literal would end at the NUL. A bad shell gives 502, while bad parameters or
    // a bad folder give 400.
    const std::vector<std::tuple<std::string, Value, std::uint16_t, std::string>> cases = {
        {"cwd_is_a_file", open_params(shell, file), 400, "作業ディレクトリがありません: " + file},
        {"cwd_missing", open_params(shell, dir_ / "nowhere"), 400,
         "作業ディレクトリがありません: " + (dir_ / "nowhere").string()},
        {"cwd_with_nul", open_params(shell, dir_.path().string() + std::string(1, '\0') + "x"), 400,
         "作業ディレクトリがありません: " + dir_.path().string() + std::string(1, '\0') + "x"},
        {"params_wrong_type", Value{{"shell", 3}, {"cwd", "/"}, {"cols", 80}, {"rows", 24}}, 400, "引数が不正です: "},
        {"params_missing", Value(nullptr), 400, "引数が不正です: "},
        {"shell_with_nul", open_params(std::string("/bin/s\0h", 8)), 502,
         "PTY を開けません: shell に NUL が含まれています"},
    };
    for (const auto& [name, params, code, message] : cases) {
        auto result = open_raw(params);
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error().code, code) << name;
        EXPECT_TRUE(result.error().message.starts_with(message)) << name << ": " << result.error().message;
        // The parameter faults carry further detail after the prefix, so only their start is
        // fixed. A refused working directory is compared in full, NUL byte included.
        if (code == 400 && message.starts_with("作業")) {
            EXPECT_EQ(result.error().message, message) << name;  // the text unchanged, no prefix
        }
        // The table is shared, so it is read under its mutex. The guard ends with the loop body,
        // which releases the mutex before the next open.
        std::lock_guard lock(sessions_->mutex);
        EXPECT_TRUE(sessions_->entries.empty()) << name;
    }
    EXPECT_TRUE(connection_.opened.empty());
    // Checked once after all the cases, so a stray frame from any one of them is enough to fail.
    EXPECT_EQ(frames_before_marker(), "") << "a failed open sent something";
}

TEST_F(OpenTest, a_symlinked_cwd_is_accepted_and_kept_as_written) {
    std::filesystem::create_directory(dir_ / "real");
    std::filesystem::create_directory_symlink(dir_ / "real", dir_ / "link");
    ASSERT_TRUE(open_raw(open_params(script("wait.sh", "read line"), dir_ / "link")));
    // Held to the end of the test, because the lines below read the entry through begin() without
    // copying it.
    std::lock_guard lock(sessions_->mutex);
    ASSERT_EQ(sessions_->entries.size(), 1u);
    // The path must be the link's own, not that of "real": a resolved path would lose what the
    // user wrote.
    EXPECT_EQ(sessions_->entries.begin()->second.start_cwd, (dir_ / "link").string());
    EXPECT_EQ(sessions_->entries.begin()->second.cols, 80);
    EXPECT_EQ(sessions_->entries.begin()->second.rows, 24);
}

TEST_F(OpenTest, a_reply_that_cannot_be_queued_leaves_the_session_running) {
    client_->close();
    // Closing the client does not stop the writer at that instant. Queueing a small event again
    // and again gives it something to write, until queue() reports that it no longer accepts
    // frames; only then is the refusal of the reply below certain.
    ASSERT_TRUE(eventually([&] { return !writer_->queue(zuq_proto::Frame{.version = 2, .message = Event{"tick", nullptr}}); }));
    auto result = open_raw(open_params(script("wait.sh", "read line")));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (serve::MethodError{"writer スレッドが終了しています", 502}));
    // The two checks belong together: the connection does not list the session as its own, yet the
    // table still holds it.
    EXPECT_TRUE(connection_.opened.empty());
    std::lock_guard lock(sessions_->mutex);
    EXPECT_EQ(sessions_->entries.size(), 1u);
}

TEST(SessionId, comes_from_sixteen_bytes_of_the_device) {
    zuq::test::TempDir dir;
    const std::string device = dir / "device";
    std::string bytes;
    // Multiplying by 17 repeats the hexadecimal digit: 1 gives 11, 10 gives aa, 15 gives ff. Four
    // bytes more than needed are written, to show that the id stops after sixteen.
    for (int i = 0; i < 20; ++i) bytes.push_back(static_cast<char>(i * 17));
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read below.
    std::ofstream(device) << bytes;
    EXPECT_EQ(serve::new_session_id(device.c_str()), "s-00112233445566778899aabbccddeeff");
    EXPECT_TRUE(is_session_id(serve::new_session_id()));
}

// Two ways for the device to fail: it does not exist, or it ends after five of the sixteen bytes.
// Both must still give a well-formed id, and not the same one.
TEST(SessionId, falls_back_without_a_usable_device) {
    zuq::test::TempDir dir;
    const std::string short_device = dir / "short";
    std::ofstream(short_device) << "12345";
    const std::string a = serve::new_session_id((dir / "missing").c_str());
    const std::string b = serve::new_session_id(short_device.c_str());
    EXPECT_TRUE(is_session_id(a)) << a;
    EXPECT_TRUE(is_session_id(b)) << b;
    EXPECT_NE(a, b);
    std::set<std::string> many;
    // The set drops duplicates, so a size of 1000 means that no value was repeated, even in calls
    // made in quick succession.
    for (int i = 0; i < 1000; ++i) many.insert(serve::fallback_capability());
    EXPECT_EQ(many.size(), 1000u);
}

// Reference values of SipHash-1-3 with the key 00 01 .. 0f over the messages 00 01 .. (n-1),
// computed with an independent implementation.
TEST(SipHash13, matches_reference_values) {
    // The key bytes are read as two little-endian words, so byte 00 ends up lowest in k0 and byte
    // 08 lowest in k1.
    const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
    // SipHash takes its input in words of eight bytes, and the lengths sit around that: nothing,
    // part of a word (1, 7), one full word (8), a word and seven bytes (15), and four words and
    // four bytes (36).
    const std::vector<std::pair<std::size_t, std::uint64_t>> vectors = {
        {0, 0xabac0158050fc4dcULL}, {1, 0xc9f49bf37d57ca93ULL}, {7, 0xd3927d989bb11140ULL},
        {8, 0x369095118d299a8eULL}, {15, 0xd320d86d2a519956ULL}, {36, 0x2cf508d3ada26206ULL}};
    for (const auto& [n, want] : vectors) {
        std::string message;
        for (std::size_t i = 0; i < n; ++i) message.push_back(static_cast<char>(i));
        EXPECT_EQ(serve::siphash13(k0, k1, message), want) << n << " bytes";
    }
}

// Computes the same hash through OpenSSL as a second opinion. Key and result cross the interface
// as bytes, so both are converted in little-endian order here.
std::uint64_t openssl_siphash13(std::uint64_t k0, std::uint64_t k1, const std::string& message) {
    unsigned char key[16];
    for (int i = 0; i < 8; ++i) {
        key[i] = static_cast<unsigned char>(k0 >> (8 * i));
        key[8 + i] = static_cast<unsigned char>(k1 >> (8 * i));
    }
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    // All three values differ from OpenSSL's defaults, which are a 16-byte result with 2 and 4
    // rounds. The parameter array keeps pointers to these locals, so they must live until
    // EVP_MAC_init has run.
    std::size_t size = 8;
    unsigned int c_rounds = 1, d_rounds = 3;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                           OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                           OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds), OSSL_PARAM_construct_end()};
    unsigned char out[8] = {};
    std::size_t out_len = 0;
    // The calls are chained so that the first failure skips the rest; both objects are freed
    // afterwards whatever the outcome.
    const bool ok = ctx && EVP_MAC_init(ctx, key, sizeof key, params) &&
                    EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(message.data()), message.size()) &&
                    EVP_MAC_final(ctx, out, &out_len, sizeof out);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    EXPECT_TRUE(ok && out_len == 8);
    std::uint64_t value = 0;
    // Starts with the last byte, so that out[0] is shifted in at the end and becomes the lowest
    // byte.
    for (int i = 7; i >= 0; --i) value = (value << 8) | out[i];
    return value;
}

TEST(SipHash13, agrees_with_openssl_on_random_keys_and_messages) {
    // A fixed seed makes a mismatch repeatable.
    std::mt19937_64 rng(1234);
    for (int i = 0; i < 200; ++i) {
        const std::uint64_t k0 = rng(), k1 = rng();
        // Lengths run from 0 to 79, which takes in the empty message and every remainder modulo
        // eight.
        std::string message(rng() % 80, '\0');
        for (auto& ch : message) ch = static_cast<char>(rng());
        EXPECT_EQ(serve::siphash13(k0, k1, message), openssl_siphash13(k0, k1, message));
    }
}

}  // namespace
}  // namespace zuq_ptyd::test

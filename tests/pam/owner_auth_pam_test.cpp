// The owner's authentication through PAM for real: libpam_wrapper preloaded, the service
// "orvanta-desktop" served by pam_matrix against a pass-db file, and a conversation double that
// answers right, wrong or cancels.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fakes/temp_dir.h"
#include "platform/linux/owner_auth_pam.h"

namespace orvanta::platform::linux_shell {
namespace {

// PamConversation double: records what PamOwnerAuth sends through each callback and answers its
// questions from a script.
class ScriptedConversation final : public PamConversation {
 public:
  // Question i gets answers[i]; past the end the last entry repeats, so the vector must hold at
  // least one entry whenever a question can come.
  std::vector<std::optional<std::string>> answers;  // one per question; nothing: cancel
  // Prompts, informational texts and retry problems, each kept in the order they arrived.
  std::vector<std::string> asked, told, problems;
  std::string reason, user;
  // Counts end() calls; every test expects exactly one per authenticate, whatever the outcome.
  int ends = 0;

  void begin(std::string_view r, std::string_view u) override {
    reason = std::string(r);
    user = std::string(u);
  }
  std::optional<WipedString> ask(std::string_view prompt, bool) override {
    asked.emplace_back(prompt);
    const std::size_t i = asked.size() - 1;
    // With answers {"wrong", answer} the third question has i = 2, beyond the vector, and so gets
    // answers[1] again.
    const auto& answer = i < answers.size() ? answers[i] : answers.back();
    if (!answer) return std::nullopt;
    // The second parameter of ask is ignored; the scripted text is handed back wrapped in a
    // WipedString.
    return WipedString(*answer);
  }
  void retry(std::string_view problem) override { problems.emplace_back(problem); }
  void tell(std::string_view text, bool) override { told.emplace_back(text); }
  void end() override { ++ends; }
};

// Requires the run to happen under pam_wrapper, then writes a one-account pass-db and points
// pam_matrix at it for the length of each test.
class PamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("PAM_WRAPPER"), nullptr) << "run under pam_wrapper (see CMakeLists)";
    passdb_ = dir_.path() / "passdb";
    // Each pass-db line is user, password and service, separated by colons.
    std::ofstream(passdb_) << "robin:correct-horse:orvanta-desktop\n";
    // Overwrite flag 1 replaces any value left by an earlier test.
    setenv("PAM_MATRIX_PASSWD", passdb_.c_str(), 1);
  }
  // Unsetting keeps the pass-db path from reaching tests that do not use this fixture.
  void TearDown() override { unsetenv("PAM_MATRIX_PASSWD"); }

  testing::TempDir dir_;
  std::filesystem::path passdb_;
};

TEST_F(PamTest, RightWrongRetriedAndCancel) {
  using Answers = std::vector<std::optional<std::string>>;
  // The wording given for a wrong password: the failed outcome's message and also each retry
  // problem.
  const std::string wrong(kWrongPassword);
  struct Case {
    Answers answers;
    AuthOutcome outcome;
    std::string message;
    std::size_t asked;  // questions in the one dialog
  };
  // With three tries, three wrong answers use them all and fail, while a cancel at the second
  // question ends as cancelled after one retry problem.
  const Case cases[] = {
      {{"correct-horse"}, AuthOutcome::confirmed, "", 1},
      // A wrong password is asked again, as often as the tries allow, and said in words.
      {{"wrong", "correct-horse"}, AuthOutcome::confirmed, "", 2},
      {{"wrong", "wrong", "wrong"}, AuthOutcome::failed, wrong, 3},
      {{std::nullopt}, AuthOutcome::cancelled, "Unlock was cancelled", 1},
      {{"wrong", std::nullopt}, AuthOutcome::cancelled, "Unlock was cancelled", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    ScriptedConversation conversation;
    conversation.answers = c.answers;
    // The last argument is the number of tries allowed.
    PamOwnerAuth auth(conversation, kPamService, "robin", 3);
    const AuthResult result = auth.authenticate("unlock Orvanta");
    EXPECT_EQ(result.outcome, c.outcome) << result.message;
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(conversation.reason, "unlock Orvanta");
    EXPECT_EQ(conversation.user, "robin");
    EXPECT_EQ(conversation.asked.size(), c.asked);
    // Every question after the first follows a wrong answer, so asked = 3 expects two problems,
    // and asked = 1 expects none.
    EXPECT_EQ(conversation.problems, std::vector<std::string>(c.asked - 1, wrong))
        << "each question after a wrong answer says so";
    EXPECT_EQ(conversation.ends, 1);
    // What a module tells before it asks reaches the person as text.
    EXPECT_GE(conversation.told.size(), 2u);
  }
}

// login_retries reads LOGIN_RETRIES from text laid out like login.defs. Commented, zero,
// non-numeric or longer-named keys fall back to 3, and whitespace around the key and value is
// accepted.
TEST(PamRetries, LoginRetriesAsLoginReadsIt) {
  const std::pair<std::string, unsigned> cases[] = {
      {"", 3},
      {"LOGIN_RETRIES\t5\n", 5},
      {"# LOGIN_RETRIES 9\nLOGIN_TIMEOUT 60\n", 3},
      {"LOGIN_RETRIES 0\n", 3},
      {"LOGIN_RETRIES five\n", 3},
      {"LOGIN_RETRIESX 7\n", 3},
      {"  LOGIN_RETRIES   2  \n", 2},
  };
  for (const auto& [text, tries] : cases) EXPECT_EQ(login_retries(text), tries) << text;
}

// The pass-db has no entry for this account, so even the right password ends as failed, not
// unavailable; the tries argument is left to its default.
TEST_F(PamTest, AnUnknownUserFails) {
  ScriptedConversation conversation;
  conversation.answers = {"correct-horse"};
  PamOwnerAuth auth(conversation, kPamService, "somebody-else");
  EXPECT_EQ(auth.authenticate("unlock Orvanta").outcome, AuthOutcome::failed);
}

// Without the pass-db pam_matrix cannot check anything: the outcome is unavailable with an
// explanatory prefix, and the conversation is still ended once.
TEST_F(PamTest, WithoutAPassDbNobodyCanBeAuthenticated) {
  unsetenv("PAM_MATRIX_PASSWD");
  ScriptedConversation conversation;
  conversation.answers = {"correct-horse"};
  PamOwnerAuth auth(conversation, kPamService, "robin");
  const AuthResult result = auth.authenticate("unlock Orvanta");
  EXPECT_EQ(result.outcome, AuthOutcome::unavailable);
  EXPECT_TRUE(result.message.starts_with("this computer can't check your login password: "))
      << result.message;
  EXPECT_EQ(conversation.ends, 1);
}

TEST(PamUser, TheAccountRunningTheProcessHasAName) {
  EXPECT_FALSE(current_user_name().empty());
}

}  // namespace
}  // namespace orvanta::platform::linux_shell

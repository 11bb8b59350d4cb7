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

class ScriptedConversation final : public PamConversation {
 public:
  std::optional<std::string> answer;  // nothing: cancel
  std::vector<std::string> asked, told;
  std::string reason;
  int ends = 0;

  void begin(std::string_view r) override { reason = std::string(r); }
  std::optional<WipedString> ask(std::string_view prompt, bool) override {
    asked.emplace_back(prompt);
    if (!answer) return std::nullopt;
    return WipedString(*answer);
  }
  void tell(std::string_view text, bool) override { told.emplace_back(text); }
  void end() override { ++ends; }
};

class PamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("PAM_WRAPPER"), nullptr) << "run under pam_wrapper (see CMakeLists)";
    passdb_ = dir_.path() / "passdb";
    std::ofstream(passdb_) << "robin:correct-horse:orvanta-desktop\n";
    setenv("PAM_MATRIX_PASSWD", passdb_.c_str(), 1);
  }
  void TearDown() override { unsetenv("PAM_MATRIX_PASSWD"); }

  testing::TempDir dir_;
  std::filesystem::path passdb_;
};

TEST_F(PamTest, RightWrongAndCancel) {
  struct Case {
    std::optional<std::string> answer;
    AuthOutcome outcome;
    const char* message;
  };
  for (const Case& c : {Case{"correct-horse", AuthOutcome::confirmed, ""},
                        Case{"wrong", AuthOutcome::failed, "authentication failed"},
                        Case{std::nullopt, AuthOutcome::cancelled, "authentication was cancelled"}}) {
    ScriptedConversation conversation;
    conversation.answer = c.answer;
    PamOwnerAuth auth(conversation, kPamService, "robin");
    const AuthResult result = auth.authenticate("unlock Orvanta");
    EXPECT_EQ(result.outcome, c.outcome) << result.message;
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(conversation.reason, "unlock Orvanta");
    EXPECT_EQ(conversation.asked.size(), 1u);
    EXPECT_EQ(conversation.ends, 1);
    // What a module tells before it asks reaches the person as text.
    EXPECT_GE(conversation.told.size(), 2u);
  }
}

TEST_F(PamTest, AnUnknownUserFails) {
  ScriptedConversation conversation;
  conversation.answer = "correct-horse";
  PamOwnerAuth auth(conversation, kPamService, "somebody-else");
  EXPECT_EQ(auth.authenticate("unlock Orvanta").outcome, AuthOutcome::failed);
}

TEST_F(PamTest, WithoutAPassDbNobodyCanBeAuthenticated) {
  unsetenv("PAM_MATRIX_PASSWD");
  ScriptedConversation conversation;
  conversation.answer = "correct-horse";
  PamOwnerAuth auth(conversation, kPamService, "robin");
  const AuthResult result = auth.authenticate("unlock Orvanta");
  EXPECT_EQ(result.outcome, AuthOutcome::unavailable);
  EXPECT_TRUE(result.message.starts_with("this Mac can't authenticate the user: ")) << result.message;
  EXPECT_EQ(conversation.ends, 1);
}

TEST(PamUser, TheAccountRunningTheProcessHasAName) {
  EXPECT_FALSE(current_user_name().empty());
}

}  // namespace
}  // namespace orvanta::platform::linux_shell

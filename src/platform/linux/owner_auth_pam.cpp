/*
 * Runs one PAM transaction per authenticate call. It calls pam_start with a conv whose callback,
 * converse, forwards each PAM message to the PamConversation, then loops on pam_authenticate for
 * wrong answers, then calls pam_acct_mgmt. ConversationState carries the conversation into the C
 * callback and records a cancel, which authenticate checks after each pam_authenticate. PamHandle
 * and EndConversation make pam_end and conversation.end run on every return path. The number of
 * tries comes from the constructor, or else from LOGIN_RETRIES in /etc/login.defs.
 */
#include "platform/linux/owner_auth_pam.h"

#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "base/guarded.h"
#include "base/text.h"

namespace orvanta::platform::linux_shell {
namespace {

// converse sets cancelled when ask returns nothing. PAM reports a cancel and a wrong answer alike
// as failures, so this flag is how authenticate tells them apart.
struct ConversationState {
  PamConversation* conversation = nullptr;
  bool cancelled = false;
};

// Replies hold password copies, so each is zeroed before it is freed. All count slots are walked,
// and unfilled ones are null from calloc.
void free_replies(pam_response* replies, int count) noexcept {
  if (replies == nullptr) return;
  for (int i = 0; i < count; ++i) {
    if (replies[i].resp != nullptr) {
      secure_zero(replies[i].resp, std::strlen(replies[i].resp));
      std::free(replies[i].resp);
    }
  }
  std::free(replies);
}

// PAM's conversation callback: a C boundary, so nothing may escape it.
int converse(int count, const pam_message** messages, pam_response** out, void* data) noexcept {
  if (count <= 0 || messages == nullptr || out == nullptr || data == nullptr) return PAM_CONV_ERR;
  auto* state = static_cast<ConversationState*>(data);
  // calloc zero-fills the array, so slots that were never answered have a null resp. These are the
  // text messages, or the slots after a failure.
  auto* replies = static_cast<pam_response*>(
      std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  // guarded turns any exception from the conversation into PAM_CONV_ERR.
  const int status = guarded(
      "owner sign-in conversation",
      [&]() -> int {
        for (int i = 0; i < count; ++i) {
          const pam_message* m = messages[i];
          const std::string_view text = m->msg != nullptr ? m->msg : "";
          switch (m->msg_style) {
            case PAM_PROMPT_ECHO_OFF:
            case PAM_PROMPT_ECHO_ON: {
              std::optional<WipedString> answer =
                  state->conversation->ask(text, m->msg_style == PAM_PROMPT_ECHO_ON);
              if (!answer) {
                state->cancelled = true;
                return PAM_CONV_ERR;
              }
              // strndup copies the answer, at its exact length, into malloc'd memory, the form in
              // which PAM receives replies.
              replies[i].resp = strndup(answer->data(), answer->size());
              if (replies[i].resp == nullptr) {
                return PAM_BUF_ERR;
              }
              break;
            }
            case PAM_TEXT_INFO:
              state->conversation->tell(text, false);
              break;
            case PAM_ERROR_MSG:
              state->conversation->tell(text, true);
              break;
            // Any other message style fails the whole conversation.
            default:
              return PAM_CONV_ERR;
          }
        }
        return PAM_SUCCESS;
      },
      int{PAM_CONV_ERR});
  // On failure the partial replies are wiped and freed here and *out is left untouched; on success
  // the array is handed to PAM through *out.
  if (status != PAM_SUCCESS) {
    free_replies(replies, count);
    return status;
  }
  *out = replies;
  return PAM_SUCCESS;
}

// Ends the PAM transaction with the last status, whichever way the call leaves.
class PamHandle {
 public:
  PamHandle() = default;
  PamHandle(const PamHandle&) = delete;
  PamHandle& operator=(const PamHandle&) = delete;
  // pam_end receives the status of the last call passed through track.
  ~PamHandle() {
    if (handle_ != nullptr) pam_end(handle_, status_);
  }
  pam_handle_t** out() { return &handle_; }
  pam_handle_t* get() const { return handle_; }
  // track returns its argument, so a PAM call can be recorded and tested in one expression.
  int track(int status) { return status_ = status; }

 private:
  pam_handle_t* handle_ = nullptr;
  int status_ = PAM_SUCCESS;
};

AuthResult unavailable(pam_handle_t* h, int status) {
  return {AuthOutcome::unavailable,
          std::string("this computer can't check your login password: ") + pam_strerror(h, status)};
}

// Ends the conversation however authenticate returns.
struct EndConversation {
  PamConversation& conversation;
  ~EndConversation() {
    guarded("ending the owner sign-in conversation", [this] { conversation.end(); });
  }
};

}  // namespace

std::string current_user_name() {
  // sysconf returns -1 when the limit is indeterminate, and a 16384-byte buffer is used then.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr) {
    return {};
  }
  return found->pw_name;
}

// Reads each line that starts with LOGIN_RETRIES followed by a space or tab; the last whole
// positive number wins. "LOGIN_RETRIES 5" gives 5, while "LOGIN_RETRIESX 5", "LOGIN_RETRIES 0",
// "LOGIN_RETRIES 5x" and "#LOGIN_RETRIES 5" leave the value as it was.
unsigned login_retries(std::string_view text) {
  constexpr unsigned kDefault = 3;
  unsigned tries = kDefault;
  for (std::string_view line : split_text(text, '\n')) {
    line = trim_ascii(line);
    if (!line.starts_with("LOGIN_RETRIES")) continue;
    line.remove_prefix(std::string_view("LOGIN_RETRIES").size());
    if (line.empty() || (line.front() != ' ' && line.front() != '\t')) continue;
    line = trim_ascii(line);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (ec == std::errc() && end == line.data() + line.size() && value > 0) tries = value;
  }
  return tries;
}

namespace {

unsigned system_login_retries() {
  std::ifstream in("/etc/login.defs", std::ios::binary);
  // A missing or unreadable file gives the default of 3.
  if (!in) return login_retries({});
  std::ostringstream text;
  text << in.rdbuf();
  return login_retries(text.str());
}

// Why the account check refused, in words; PAM's own texts are for administrators.
std::string account_refusal(int status) {
  switch (status) {
    case PAM_NEW_AUTHTOK_REQD:
      return "Your login password has expired: change it, then unlock again";
    case PAM_ACCT_EXPIRED:
      return "Your account on this computer has expired";
    default:
      return "Your account isn't allowed to log in to this computer right now";
  }
}

}  // namespace

PamOwnerAuth::PamOwnerAuth(PamConversation& conversation, std::string service, std::string user,
                           unsigned tries)
    : conversation_(conversation),
      service_(std::move(service)),
      user_(std::move(user)),
      tries_(tries) {}

AuthResult PamOwnerAuth::authenticate(std::string_view reason) {
  // An empty user_ is resolved on each call from the process's uid.
  const std::string user = user_.empty() ? current_user_name() : user_;
  if (user.empty()) {
    return {AuthOutcome::unavailable,
            "this computer can't check your login password: no user name"};
  }
  // state and conv are declared before pam, so they outlive the handle that points at them until
  // pam_end.
  ConversationState state{&conversation_};
  const pam_conv conv{&converse, &state};
  // begin comes before pam_start so that ending's end() pairs with it on every return below.
  // ending is destroyed after pam, so pam_end runs before the conversation closes.
  conversation_.begin(reason, user);
  EndConversation ending{conversation_};

  PamHandle pam;
  const int started = pam.track(pam_start(service_.c_str(), user.c_str(), &conv, pam.out()));
  if (started != PAM_SUCCESS) return unavailable(pam.get(), started);

  // With 3 tries, wrong answers on attempts 1 and 2 call retry and loop, and the third returns
  // failed; with 1 try, the first wrong answer fails.
  const unsigned tries = tries_ > 0 ? tries_ : system_login_retries();
  for (unsigned attempt = 1;; ++attempt) {
    const int auth = pam.track(pam_authenticate(pam.get(), 0));
    // This is checked before the status, so a cancel wins whatever code PAM returned.
    if (state.cancelled) return {AuthOutcome::cancelled, "Unlock was cancelled"};
    if (auth == PAM_SUCCESS) break;
    switch (auth) {
      case PAM_AUTH_ERR:
      case PAM_CRED_INSUFFICIENT:
        // A wrong answer: ask again in the same prompt while the tries last.
        if (attempt < tries) {
          conversation_.retry(kWrongPassword);
          continue;
        }
        return {AuthOutcome::failed, std::string(kWrongPassword)};
      case PAM_USER_UNKNOWN:
      case PAM_MAXTRIES:
      case PAM_PERM_DENIED:
        // These fail at once, without a retry, under the same text as a wrong password.
        return {AuthOutcome::failed, std::string(kWrongPassword)};
      default:
        // Any other code counts as PAM being unable to check, and carries PAM's own message.
        return unavailable(pam.get(), auth);
    }
  }
  // The account check runs only after a successful authentication; its refusal is a failure, not
  // unavailability.
  const int account = pam.track(pam_acct_mgmt(pam.get(), 0));
  if (account != PAM_SUCCESS) return {AuthOutcome::failed, account_refusal(account)};
  return {AuthOutcome::confirmed, {}};
}

}  // namespace orvanta::platform::linux_shell

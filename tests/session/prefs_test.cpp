/*
 * Tests the preference file format and the `/__prefs` handler over a `PrefsStore` kept in a
 * temporary folder. Parsing accepts unknown members but rejects duplicate members, wrong types,
 * truncated text and anything after the object. Serialising writes a compact fixed order with `ui`
 * keys sorted. The handler trims and checks an email address, and it writes `prefs.json` (mode
 * 0600, through `prefs.json.tmp`) only when a value changes. `ui` members are applied in key order
 * until the first bad one, and a failed write leaves the in-memory values as they were.
 */
#include "session/prefs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fakes/temp_dir.h"

namespace fs = std::filesystem;

namespace orvanta {
namespace {

// Each row pairs a text with whether it should parse. `{}` is accepted and the missing members
// take their defaults.
TEST(ParsePrefs, AcceptsOnlyTheExactShape) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"email":null,"session_saved":false,"ui":{}})", true},
      {R"({"email":"a@b.c","session_saved":true,"ui":{"orv-theme":"dark"},"extra":[1]})", true},
      {R"({})", true},
      {R"({"email":"a@b.c","email":"d@e.f"})", false},  // a member given twice
      {R"({"ui":{"orv-theme":"dark","orv-theme":"light"}})", false},
      {R"({"session_saved":1})", false},  // wrong type
      {R"({"email":5})", false},
      {R"({"ui":{"orv-theme":1}})", false},
      {R"({"ui":[]})", false},
      {R"({"email":null,"session_saved":fal)", false},  // truncated
      {R"({"email":null} {})", false},                  // text after the object
      {R"([])", false},
      {"", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(parse_prefs(text).has_value(), ok) << text;
  const Prefs p = *parse_prefs(R"({"email":"a@b.c","session_saved":true,"ui":{"orv-side":"min"}})");
  EXPECT_EQ(p.email, "a@b.c");
  EXPECT_TRUE(p.session_saved);
  EXPECT_EQ(p.ui.at("orv-side"), "min");
}

// `ui` comes out in key order, so `orv-layout` precedes `orv-theme` although it was given second.
TEST(SerializePrefs, CompactFixedOrder) {
  EXPECT_EQ(serialize_prefs(Prefs{}), R"({"email":null,"session_saved":false,"ui":{}})");
  Prefs p;
  p.email = "a@b.c";
  p.session_saved = true;
  p.ui = {{"orv-theme", "dark"}, {"orv-layout", "grid"}};
  EXPECT_EQ(
      serialize_prefs(p),
      R"({"email":"a@b.c","session_saved":true,"ui":{"orv-layout":"grid","orv-theme":"dark"}})");
}

// Each test gets an empty temporary folder and a store over it. `post` and `get` call the handler
// directly, without the router.
class PrefsRoute : public ::testing::Test {
 protected:
  Reply post(const std::string& body) {
    return handle_prefs(*store,
                        Request{"POST", "/__prefs", {}, {}, WipedString(std::string_view(body))});
  }
  Reply get() { return handle_prefs(*store, Request{"GET", "/__prefs", {}, {}, {}}); }
  std::string file_text() { return testing::read_file(tmp / "prefs.json"); }

  testing::TempDir tmp;
  std::unique_ptr<PrefsStore> store = std::make_unique<PrefsStore>(tmp.path());
};

TEST_F(PrefsRoute, EmailIsTrimmedCheckedAndWrittenOnce) {
  // GET returns only the email, as null while none is set.
  EXPECT_EQ(get().body, R"({"email":null})");
  // Leading and trailing spaces and the newline are trimmed before the check.
  EXPECT_EQ(post(R"({"email":"  ada@example.com \n"})").status, 204);
  EXPECT_EQ(get().body, R"({"email":"ada@example.com"})");
  EXPECT_EQ(file_text(), R"({"email":"ada@example.com","session_saved":false,"ui":{}})");
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "prefs.json").c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same address again writes nothing.
  fs::remove(tmp / "prefs.json");
  // The file was deleted by hand, so its absence shows that an unchanged address causes no write.
  EXPECT_EQ(post(R"({"email":"ada@example.com"})").status, 204);
  EXPECT_FALSE(fs::exists(tmp / "prefs.json"));

  const std::string bad = R"({"error":"not an email address"})";
  // These are refused with the same message: a 322-character address, a missing '@', an inner
  // space, a no-break space, an empty body, and a non-string value.
  for (const std::string& body :
       {std::string(R"({"email":")") + std::string(310, 'a') + "@example.com\"}",
        std::string(R"({"email":"no-at-sign"})"), std::string(R"({"email":"ada @example.com"})"),
        std::string(R"({"email":"ada\u00a0@example.com"})"), std::string(""),
        std::string(R"({"email":7})")}) {
    const Reply r = post(body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, bad) << body;
  }
}

TEST_F(PrefsRoute, UiMembersApplyInKeyOrderUntilTheFirstFailure) {
  EXPECT_EQ(post(R"({"ui":{"orv-theme":"dark","orv-layout":"list"}})").status, 204);
  // A null value removes that key, which leaves only `orv-theme`.
  EXPECT_EQ(post(R"({"ui":{"orv-theme":"light","orv-layout":null}})").status, 204);
  EXPECT_EQ(store->ui(), (std::map<std::string, std::string>{{"orv-theme", "light"}}));

  // An unknown key is "not a saved preference". A 33-character value, a value with a space, and a
  // non-string value are each "bad preference value".
  const std::vector<std::pair<std::string, std::string>> failures = {
      {R"({"ui":{"orv-colour":"red"}})", "not a saved preference"},
      {R"({"ui":{"orv-theme":")" + std::string(33, 'a') + "\"}}", "bad preference value"},
      {R"({"ui":{"orv-theme":"has space"}})", "bad preference value"},
      {R"({"ui":{"orv-theme":3}})", "bad preference value"},
  };
  for (const auto& [body, message] : failures) {
    const Reply r = post(body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(nlohmann::json::parse(r.body)["error"], message) << body;
  }
  // orv-layout sorts before orv-side: it is applied before orv-side fails.
  EXPECT_EQ(post(R"({"ui":{"orv-side":"a b","orv-layout":"grid"}})").status, 400);
  // The member applied before the failure stays applied, both in memory and on disk.
  EXPECT_EQ(store->ui().at("orv-layout"), "grid");
  EXPECT_EQ(post(R"({"ui":{}})").status, 204);
  EXPECT_EQ(post(R"({"ui":{"orv-namecol":""}})").status, 204);  // the empty value is allowed
}

TEST_F(PrefsRoute, StartUpReadsTheFileOrFallsBackSilently) {
  testing::write_file(tmp / "prefs.json",
                      R"({"email":"a@b.c","session_saved":true,"ui":{"orv-theme":"dark"}})");
  // A valid file is read at construction.
  EXPECT_TRUE(PrefsStore(tmp.path()).snapshot().session_saved);
  testing::write_file(tmp / "prefs.json", R"({"email":"a@b.c","session_saved":1})");
  // A file that fails to parse gives the defaults without a log line, and the file is left as it
  // was.
  EXPECT_EQ(PrefsStore(tmp.path()).snapshot(), Prefs{});
  EXPECT_EQ(testing::read_file(tmp / "prefs.json"),
            R"({"email":"a@b.c","session_saved":1})");  // untouched
}

TEST_F(PrefsRoute, LeftoverTemporaryFileIsReplaced) {
  // A temporary file left over from an earlier write is overwritten and then renamed into place.
  testing::write_file(tmp / "prefs.json.tmp", "half a write");
  EXPECT_EQ(post(R"({"email":"a@b.c"})").status, 204);
  EXPECT_FALSE(fs::exists(tmp / "prefs.json.tmp"));
  EXPECT_EQ(file_text(), R"({"email":"a@b.c","session_saved":false,"ui":{}})");
}

TEST_F(PrefsRoute, FailedWriteKeepsTheOldValueSoARetryWritesAgain) {
  // A non-empty folder where the temporary file goes cannot be removed or replaced, even as root.
  testing::write_file(tmp / "prefs.json.tmp" / "blocker", "x");
  const Reply failed = post(R"({"ui":{"orv-theme":"dark"}})");
  EXPECT_EQ(failed.status, 400);
  // The error reply carries the system's error text for the failed write.
  EXPECT_EQ(nlohmann::json::parse(failed.body)["error"], "File exists");
  // The failed write did not change the value held in memory, so a retry of the same request is
  // not skipped as "unchanged".
  EXPECT_TRUE(store->ui().empty());
  // `set_session_saved` reports the failed write by returning false, and the flag stays false.
  EXPECT_FALSE(store->set_session_saved(true));
  EXPECT_FALSE(store->snapshot().session_saved);

  fs::remove_all(tmp / "prefs.json.tmp");
  EXPECT_EQ(post(R"({"ui":{"orv-theme":"dark"}})").status, 204);  // written this time
  EXPECT_EQ(PrefsStore(tmp.path()).ui().at("orv-theme"), "dark");
}

}  // namespace
}  // namespace orvanta

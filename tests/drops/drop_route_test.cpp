// POST /__drop through route_request: the record read off the shell's drag source, the walk on
// the blocking pool, the reply's shape, and the failures of each step.
#include "drops/drop_route.h"

#include <gtest/gtest.h>

#include "fakes/drag_source_double.h"
#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"
#include "fakes/test_app.h"

namespace orvanta {
namespace {

using testing::FakeDragSource;

// Wires a fake drag source into the test app's platform, plus a fresh Drops registry on the app's
// clock. The /__drop route reaches both through t.app.
class DropRouteTest : public ::testing::Test {
 protected:
  DropRouteTest() {
    t.app.platform.drag_source = &drag;
    t.app.drops = std::make_shared<Drops>(t.clock);
  }
  // Posts body as the request to /__drop.
  Reply claim(const std::string& body) { return t.route("POST", "/__drop", body); }

  testing::TempDir dir;
  testing::TestApp t;
  FakeDragSource drag;
};

TEST_F(DropRouteTest, RegistersTheNamedItemsOfTheLatestDrop) {
  testing::write_file(dir / "Photos/b.jpg", "jpeg");
  testing::write_file(dir / "notes.txt", "hello");
  // The fake's latest drop holds a folder and a file. The names in the request choose which drop
  // record is being claimed.
  drag.drop({(dir / "Photos").string(), (dir / "notes.txt").string()});
  testing::LogCapture logs;

  // The 7 is not a string, yet the reply still lists two files. "Photos/b.jpg" comes first, before
  // "notes.txt", although the request names "notes.txt" first.
  const Reply reply = claim(R"({"names":["notes.txt","Photos",7]})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(find_header(reply.headers, "content-type").value_or(""), "application/json");
  const nlohmann::json body = nlohmann::json::parse(reply.body);
  ASSERT_EQ(body["files"].size(), 2u);
  const nlohmann::json& photo = body["files"][0];
  EXPECT_EQ(photo["rel"], "Photos/b.jpg");
  EXPECT_EQ(photo["name"], "b.jpg");
  EXPECT_EQ(photo["size"], 4);
  EXPECT_EQ(photo["type"], "image/jpeg");
  // The keys in sorted order, which is also the documented order.
  EXPECT_EQ(photo.dump().find("\"id\""), 1u);
  EXPECT_LT(photo.dump().find("\"name\""), photo.dump().find("\"rel\""));
  // The returned id must map back to an entry in the app's registry.
  EXPECT_TRUE(t.app.drops->dropped_file(photo["id"].get<std::string>()));
  EXPECT_EQ(body["files"][1]["rel"], "notes.txt");
  EXPECT_TRUE(logs.contains("drop: 2 files registered for upload from disk"));

  // The same drag claimed again.
  const Reply again = claim(R"({"names":["notes.txt"]})");
  // The registry refuses a second claim of the same drag, and the route passes that on as 422 with
  // its message.
  EXPECT_EQ(again.status, 422);
  EXPECT_EQ(again.body, R"({"error":"that drop was already handled"})");
}

TEST_F(DropRouteTest, Failures) {
  testing::write_file(dir / "a.txt", "a");
  std::string thousand_and_one = R"({"names":[)";
  // Builds a names array with 1001 entries, one more than the route accepts.
  for (int i = 0; i < 1001; ++i) thousand_and_one += (i ? ",\"n\"" : "\"n\"");
  thousand_and_one += "]}";
  struct Case {
    const char* label;
    FakeDragSource::Mode mode;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"no names", FakeDragSource::Mode::answer, R"({"names":["x"]})", 422,
       "nothing to upload in what was dropped"},
      {"1001 names", FakeDragSource::Mode::answer, thousand_and_one, 400, "no dropped items named"},
      {"names not an array", FakeDragSource::Mode::answer, R"({"names":"a.txt"})", 400,
       "no dropped items named"},
      {"the read cannot be queued", FakeDragSource::Mode::refuse, R"({"names":["a.txt"]})", 500,
       "couldn't read the drop"},
      {"the read is dropped unrun", FakeDragSource::Mode::drop_unrun, R"({"names":["a.txt"]})", 500,
       "couldn't read the drop"},
  };
  for (const Case& c : cases) {
    // A fresh drop before each case keeps the previous claim from making this one "already
    // handled".
    drag.drop({(dir / "a.txt").string()});
    drag.set_mode(c.mode);
    const Reply reply = claim(c.body);
    EXPECT_EQ(reply.status, c.status) << c.label;
    EXPECT_EQ(reply.body, nlohmann::json({{"error", c.error}}).dump()) << c.label;
  }
  // No drag source at all.
  t.app.platform.drag_source = nullptr;
  // With no drag source at all, the route answers 503.
  EXPECT_EQ(claim(R"({"names":["a.txt"]})").status, 503);
}

}  // namespace
}  // namespace orvanta

// The GTK drag record: one count per drop however often the data is asked for, the paths of the
// drag that was dropped, and the read on the main thread.
#include "platform/linux/drag_source_gtk.h"

#include <gtest/gtest.h>

#include <glib-object.h>

#include <memory>

#include "fakes/inline_main_thread.h"

namespace orvanta::platform::linux_shell {
namespace {

using orvanta::testing::InlineMainThread;

struct Drag {
  Drag() : object(g_object_new(G_TYPE_OBJECT, nullptr)) {}
  ~Drag() { g_object_unref(object); }
  gpointer object;
};

TEST(GtkDragSource, CountsDropsNotMotions) {
  auto main = std::make_shared<InlineMainThread>();
  GtkDragSource source(main);
  EXPECT_EQ(source.last_drop().change_count, 0);

  Drag first;
  const std::vector<std::string> uris{"file:///tmp/a%20b.txt", "https://example.com/x",
                                      "file:///tmp/folder"};
  for (int motion = 0; motion < 5; ++motion) source.note_uris(first.object, uris);
  EXPECT_EQ(source.last_drop().change_count, 0);
  source.note_drop(first.object);
  DropRecord record = source.last_drop();
  EXPECT_EQ(record.change_count, 1);
  EXPECT_EQ(record.paths, (std::vector<std::string>{"/tmp/a b.txt", "/tmp/folder"}));

  // The drop's own late request for the data updates the same drop.
  source.note_uris(first.object, {"file:///tmp/late.txt"});
  EXPECT_EQ(source.last_drop().change_count, 1);
  EXPECT_EQ(source.last_drop().paths, std::vector<std::string>{"/tmp/late.txt"});

  // A second drag over the view changes nothing until it is dropped; a drop without data has
  // no paths.
  Drag second;
  source.note_uris(second.object, {"file:///tmp/second.txt"});
  EXPECT_EQ(source.last_drop().paths, std::vector<std::string>{"/tmp/late.txt"});
  Drag third;
  source.note_drop(third.object);
  EXPECT_EQ(source.last_drop().change_count, 2);
  EXPECT_TRUE(source.last_drop().paths.empty());

  std::optional<DropRecord> read;
  EXPECT_TRUE(source.read_last_drop([&](DropRecord r) { read = std::move(r); }));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->change_count, 2);

  main->closed = true;
  read.reset();
  EXPECT_FALSE(source.read_last_drop([&](DropRecord r) { read = std::move(r); }));
  EXPECT_FALSE(read);
}

// A choice in the file chooser is the record the page then claims: counted like a drop, and
// never replaced by the late data of the drop before it.
TEST(GtkDragSource, AChoiceInTheFileChooserIsTheRecord) {
  auto main = std::make_shared<InlineMainThread>();
  GtkDragSource source(main);
  Drag dropped;
  source.note_uris(dropped.object, {"file:///tmp/dropped.txt"});
  source.note_drop(dropped.object);
  source.note_chosen({"/home/me/a.txt", "/home/me/b b.bin"});
  EXPECT_EQ(source.last_drop().change_count, 2);
  EXPECT_EQ(source.last_drop().paths,
            (std::vector<std::string>{"/home/me/a.txt", "/home/me/b b.bin"}));

  source.note_uris(dropped.object, {"file:///tmp/late.txt"});
  EXPECT_EQ(source.last_drop().change_count, 2);
  EXPECT_EQ(source.last_drop().paths,
            (std::vector<std::string>{"/home/me/a.txt", "/home/me/b b.bin"}));

  // The next drag's drop is the record again.
  Drag next;
  source.note_uris(next.object, {"file:///tmp/next.txt"});
  source.note_drop(next.object);
  EXPECT_EQ(source.last_drop().change_count, 3);
  EXPECT_EQ(source.last_drop().paths, std::vector<std::string>{"/tmp/next.txt"});
}

}  // namespace
}  // namespace orvanta::platform::linux_shell

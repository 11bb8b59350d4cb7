// The plaintext not yet cut (`PendingBytes`): fragments cut across chunk edges in any size, and
// each chunk's body let go once its last byte is cut.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ingest/ingest.h"

namespace orvanta {
namespace {

TEST(PendingBytesTest, CutsAcrossChunksAndLetsEachBodyGoWithItsLastByte) {
  const std::string text = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Chunk sizes, then the cuts taken from them; every byte in order, none twice.
  struct Case {
    std::vector<std::size_t> chunks;
    std::vector<std::size_t> cuts;
  };
  const Case cases[] = {
      {{36}, {36}},                // one chunk, one fragment
      {{36}, {10, 20, 6}},         // fragments inside one chunk
      {{5, 5, 26}, {36}},          // one fragment over three chunks
      {{7, 13, 16}, {3, 17, 16}},  // cuts that fall inside and on chunk edges
      {{1, 1, 34}, {1, 1, 1, 33}},
  };
  for (const Case& c : cases) {
    PendingBytes pending;
    std::vector<std::weak_ptr<const WipedString>> bodies;
    std::size_t at = 0;
    for (std::size_t n : c.chunks) {
      ChunkBytes chunk = ChunkBytes::whole(WipedString(std::string_view(text).substr(at, n)));
      bodies.push_back(chunk.owner);
      pending.append(std::move(chunk));
      at += n;
    }
    pending.append(ChunkBytes::whole(WipedString()));  // nothing to keep
    ASSERT_EQ(pending.chunks.size(), c.chunks.size());
    ASSERT_EQ(pending.size, text.size());
    std::string cut;
    for (std::size_t n : c.cuts) {
      std::string piece(n, '\0');
      pending.take_into(piece);
      cut += piece;
      // A body is kept exactly while some of its bytes are not yet cut.
      std::size_t end = 0;
      for (std::size_t i = 0; i < c.chunks.size(); ++i) {
        end += c.chunks[i];
        EXPECT_EQ(bodies[i].expired(), end <= cut.size()) << i << " after " << cut.size();
      }
    }
    EXPECT_EQ(cut, text);
    EXPECT_EQ(pending.size, 0u);
    EXPECT_TRUE(pending.chunks.empty());
  }
}

TEST(PendingBytesTest, ViewsOfOneBodyKeepItUntilTheLastIsCut) {
  const ChunkBytes body = ChunkBytes::whole(WipedString(std::string_view("firstsecond")));
  std::weak_ptr<const WipedString> kept = body.owner;
  PendingBytes pending;
  pending.append({body.owner, body.bytes.substr(0, 5)});
  pending.append({body.owner, body.bytes.substr(5)});
  std::string first(5, '\0');
  std::string second(6, '\0');
  pending.take_into(first);
  EXPECT_EQ(first, "first");
  EXPECT_EQ(kept.use_count(), 2);  // the test's and the second view's
  pending.take_into(second);
  EXPECT_EQ(second, "second");
  EXPECT_EQ(kept.use_count(), 1);
}

}  // namespace
}  // namespace orvanta

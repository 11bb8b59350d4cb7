// The fragment cipher: associated data layouts, AES-GCM against published vectors, in-place
// opening and its refusals, and the digest comparison.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/ids.h"
#include "crypto/fragment_cipher.h"
#include "crypto/fragment_seal.h"

namespace orvanta::crypto {
namespace {

std::vector<unsigned char> unhex(std::string_view hex) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(
        static_cast<unsigned char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string hex_of(std::string_view bytes) {
  return hex_lower(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

WipedBytes wiped(std::span<const unsigned char> bytes) {
  return WipedBytes(bytes.begin(), bytes.end());
}

// fragment_aad returns a result that wraps an optional: the outer part fails only for an unknown
// version, and the inner optional is empty when the version asks for no associated data.
TEST(FragmentAad, LayoutsByVersion) {
  auto v1 = fragment_aad("abc", 1, 3, 1);
  ASSERT_TRUE(v1 && *v1);
  // The version 1 bytes are compared as hex, because the layout holds both text and fixed-width
  // binary fields.
  EXPECT_EQ(hex_of(**v1), "317c6162637c0000000100000003");

  const std::string id(32, 'f');
  auto full = fragment_aad(id, 0, 1, 1);
  ASSERT_TRUE(full && *full);
  // A 32-character id gives a 43-byte version 1 layout; only its last 8 bytes, from offset 35 on,
  // are checked here.
  EXPECT_EQ((*full)->size(), 43u);
  EXPECT_EQ(hex_of(std::string_view(**full).substr(35)), "0000000000000001");

  // Version 0 succeeds but yields no associated data, whatever the indices are.
  auto none = fragment_aad(id, 5, 9, 0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto unknown = fragment_aad(id, 0, 1, 2);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown aad_version: 2");
}

// The zero-key, zero-nonce vectors published for AES-GCM (its test cases 2 and 14).
TEST(FragmentCipher, OpensPublishedVectorsWithBothKeySizes) {
  // sealed is the hex of the 16-byte ciphertext followed by the 16-byte tag, 32 bytes in all.
  struct Case {
    std::size_t key_bytes;
    std::string_view sealed;
  } cases[] = {
      {16, "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
      {32, "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
  };
  for (const Case& c : cases) {
    // Both vectors use an all-zero key of the given size and a 12-byte zero nonce.
    const std::vector<unsigned char> key(c.key_bytes, 0), nonce(12, 0);
    WipedBytes buffer = wiped(unhex(c.sealed));
    // std::nullopt means no associated data; on success the buffer shrinks from 32 bytes to the
    // 16-byte plaintext.
    ASSERT_TRUE(decrypt_fragment_in_place(buffer, key, nonce, std::nullopt)) << c.key_bytes;
    EXPECT_EQ(buffer, WipedBytes(16, 0)) << c.key_bytes;
  }
  // Sealing the same 16 zero bytes with the 32-byte key must give back the second vector, which
  // checks the sealing direction as well as opening.
  const std::vector<unsigned char> key(32, 0), nonce(12, 0), zeros(16, 0);
  auto sealed = encrypt_fragment(key, nonce, std::nullopt, zeros);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(hex_of(*sealed), cases[1].sealed);
}

TEST(FragmentCipher, RoundTripWithAssociatedDataAndEmptyFragment) {
  std::vector<unsigned char> key(32), nonce(12);
  ASSERT_TRUE(random_bytes(key) && random_bytes(nonce));
  const auto aad = fragment_aad(std::string(32, 'a'), 2, 4, 1).value();
  // 300,000 patterned bytes span many cipher blocks, so a fault that shows only past the first
  // block or in a partial block would show here.
  std::string text(300'000, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 31);
  const auto plain = std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size());

  auto sealed = encrypt_fragment(key, nonce, aad, plain);
  ASSERT_TRUE(sealed);
  // The sealed output is the ciphertext, which is as long as the input, followed by a kTagBytes
  // tag.
  ASSERT_EQ(sealed->size(), text.size() + kTagBytes);
  WipedBytes buffer(sealed->begin(), sealed->end());
  ASSERT_TRUE(decrypt_fragment_in_place(buffer, key, nonce, aad));
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), plain.begin(), plain.end()));

  // An empty fragment still gets a tag, and opening it leaves an empty buffer rather than failing.
  auto empty = encrypt_fragment(key, nonce, std::nullopt, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), kTagBytes);
  WipedBytes tag_only(empty->begin(), empty->end());
  EXPECT_TRUE(decrypt_fragment_in_place(tag_only, key, nonce, std::nullopt));
  EXPECT_TRUE(tag_only.empty());
}

TEST(FragmentCipher, SealingInPlaceGivesTheSameBytes) {
  std::vector<unsigned char> key(32), nonce(12);
  ASSERT_TRUE(random_bytes(key) && random_bytes(nonce));
  const auto aad = fragment_aad(std::string(32, 'b'), 0, 1, 1).value();
  // The sizes are empty, one byte, and one byte past a multiple of 16. The buffer always has
  // kTagBytes of room after the n plaintext bytes for the tag to go into.
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{300'001}}) {
    std::vector<unsigned char> buffer(n + kTagBytes, 0xee);  // the room holds junk
    for (std::size_t i = 0; i < n; ++i) buffer[i] = static_cast<unsigned char>(i * 13);
    // The copying result is taken before the in-place call overwrites the buffer. Sealing in place
    // must then match it byte for byte, tag included.
    const std::string copied =
        encrypt_fragment(key, nonce, aad, std::span(buffer.data(), n)).value();
    ASSERT_TRUE(encrypt_fragment_in_place(key, nonce, aad, buffer)) << n;
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), copied) << n;
  }
}

// Pieces of any size, odd ones that split the cipher's blocks too, give the one-pass bytes.
TEST(FragmentCipher, SealingInPiecesGivesTheSameBytes) {
  std::vector<unsigned char> key(32), nonce(12);
  ASSERT_TRUE(random_bytes(key) && random_bytes(nonce));
  const auto aad = fragment_aad(std::string(32, 'c'), 3, 7, 1).value();
  struct Case {
    std::size_t length;
    std::size_t piece;
  } cases[] = {{0, 1}, {1, 1}, {300'001, 262'144}, {300'001, 7}, {262'144, 262'144}};
  for (const Case& c : cases) {
    std::vector<unsigned char> buffer(c.length + kTagBytes, 0xee);
    for (std::size_t i = 0; i < c.length; ++i) buffer[i] = static_cast<unsigned char>(i * 17);
    const std::string whole =
        encrypt_fragment(key, nonce, aad, std::span(buffer.data(), c.length)).value();
    auto sealer = FragmentSealer::start(key, nonce, aad);
    ASSERT_TRUE(sealer) << c.length;
    // The last piece is cut to what is left; with length 0 the loop never runs and finish alone
    // must produce the tag.
    for (std::size_t pos = 0; pos < c.length; pos += c.piece) {
      const std::size_t n = std::min(c.piece, c.length - pos);
      ASSERT_TRUE(sealer->seal_in_place(std::span(buffer.data() + pos, n))) << c.length;
    }
    // finish writes the tag into the room left after the plaintext, so the buffer ends up in the
    // same layout as the one-pass output.
    ASSERT_TRUE(sealer->finish(std::span(buffer.data() + c.length, kTagBytes))) << c.length;
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), whole) << c.length << "/" << c.piece;
    // A finished sealer takes nothing more.
    EXPECT_FALSE(sealer->seal_in_place(std::span(buffer.data(), 0)));
  }
}

TEST(FragmentCipher, Refusals) {
  std::vector<unsigned char> key(32, 7), nonce(12, 9);
  const std::vector<unsigned char> plain(64, 1);
  const auto aad = fragment_aad("file", 0, 1, 1).value();
  // 64 plaintext bytes seal to 80 bytes: 64 of ciphertext and 16 of tag.
  const std::string sealed = encrypt_fragment(key, nonce, aad, plain).value();
  // Every authentication failure, a short input included, reports this one text.
  const std::string mismatch = "decryption failed (GCM tag mismatch)";

  struct Case {
    std::string name;
    std::function<Status()> run;
    std::string error;
  };
  // Each call copies the bytes into a fresh WipedBytes, so every case starts from an unaltered
  // copy of the sealed string.
  auto open = [&](std::string bytes, std::span<const unsigned char> k,
                  std::span<const unsigned char> n, const std::optional<std::string>& a) {
    WipedBytes b(bytes.begin(), bytes.end());
    return decrypt_fragment_in_place(b, k, n, a);
  };
  std::string tampered = sealed;
  // Flipping the low bit of the last byte damages only the tag.
  tampered.back() = static_cast<char>(tampered.back() ^ 1);
  std::string flipped = sealed;
  // Byte 3 lies in the ciphertext, so this case checks that the tag covers the ciphertext.
  flipped[3] = static_cast<char>(flipped[3] ^ 0x80);
  const std::vector<unsigned char> key24(24, 7), nonce11(11, 9);
  // This differs from aad only in the fragment index, so a fragment opened for the wrong position
  // fails.
  const auto other_aad = fragment_aad("file", 1, 1, 1).value();
  const Case cases[] = {
      {"tag", [&] { return open(tampered, key, nonce, aad); }, mismatch},
      {"ciphertext", [&] { return open(flipped, key, nonce, aad); }, mismatch},
      {"short", [&] { return open(sealed.substr(0, 15), key, nonce, aad); }, mismatch},
      {"other place", [&] { return open(sealed, key, nonce, other_aad); }, mismatch},
      {"aad left out", [&] { return open(sealed, key, nonce, std::nullopt); }, mismatch},
      {"key length", [&] { return open(sealed, key24, nonce, aad); }, "unexpected key length 24"},
      {"nonce length", [&] { return open(sealed, key, nonce11, aad); },
       "unexpected nonce length 11"},
      {"seal key",
       [&]() -> Status {
         // fail turns the result's error text into a failed Status, so the seal cases can share
         // the same check as the opening cases.
         auto r = encrypt_fragment(key24, nonce, aad, plain);
         if (!r) return fail(r.error());
         return {};
       },
       "Invalid Length"},
      {"seal in place, key",
       [&] {
         // 80 bytes would be the right room for 64 plaintext bytes plus a tag; only the key length
         // is wrong here.
         std::vector<unsigned char> buffer(80);
         return encrypt_fragment_in_place(key24, nonce, aad, buffer);
       },
       "Invalid Length"},
      {"seal in pieces, key",
       [&]() -> Status {
         auto r = FragmentSealer::start(key24, nonce, aad);
         if (!r) return fail(r.error());
         return {};
       },
       "Invalid Length"},
      {"seal in pieces, nonce",
       [&]() -> Status {
         auto r = FragmentSealer::start(key, nonce11, aad);
         if (!r) return fail(r.error());
         return {};
       },
       "encryption failed"},
      {"seal in place, no room for the tag",
       [&] {
         // With one byte less than a tag, there is no room for even an empty fragment.
         std::vector<unsigned char> buffer(kTagBytes - 1);
         return encrypt_fragment_in_place(key, nonce, aad, buffer);
       },
       "encryption failed"},
  };
  // Each case must fail with exactly its text; opening names the bad length itself, while sealing
  // reports the cipher's own error text.
  for (const Case& c : cases) {
    const Status s = c.run();
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error(), c.error) << c.name;
  }
}

// The digest of empty input is checked, and the abc input is fed in two updates to show that
// chunking does not change the digest.
TEST(Sha256, KnownDigestsAndComparison) {
  Sha256 empty;
  EXPECT_EQ(empty.finish_hex().value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 abc;
  abc.update(std::string_view("a"));
  abc.update(std::string_view("bc"));
  const std::string digest = abc.finish_hex().value();
  EXPECT_EQ(digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // same_digest ignores letter case in hex, fails on a length difference or an empty input against
  // a full digest, and counts two empty strings as equal.
  EXPECT_TRUE(same_digest(upper, digest));
  EXPECT_FALSE(same_digest(digest.substr(1), digest));
  EXPECT_FALSE(same_digest("", digest));
  EXPECT_TRUE(same_digest("", ""));
}

}  // namespace
}  // namespace orvanta::crypto

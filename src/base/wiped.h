// Buffers for secrets: cookie headers, keys, decrypted listings and plaintext fragments.
// Their memory is overwritten with zeros before it is returned, spare capacity included.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta {

// Zeroes n bytes with stores the compiler may not drop.
void secure_zero(void* data, std::size_t n) noexcept;

// An allocator that zeroes the whole allocation before freeing it. Because it clears the
// whole block it was handed, the capacity behind the contents is cleared as well.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_zero(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

using WipedBase = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// Text or bytes that are zeroed before they are freed. Short values that live inside the
// object itself (small-string storage) are zeroed by the destructor too.
class WipedString : public WipedBase {
 public:
  using WipedBase::WipedBase;
  WipedString() = default;
  explicit WipedString(std::string_view text) : WipedBase(text.data(), text.size()) {}
  WipedString(const WipedString&) = default;
  WipedString(WipedString&&) noexcept = default;
  WipedString& operator=(const WipedString&) = default;
  WipedString& operator=(WipedString&&) noexcept = default;
  ~WipedString() { wipe(); }

  std::string_view view() const noexcept { return {data(), size()}; }
  // Zeroes spare capacity and contents, then empties the buffer (the memory is kept).
  void wipe() noexcept;
};

using WipedBytes = std::vector<unsigned char, WipingAllocator<unsigned char>>;

// The clearing step for a value that may be absent.
void wipe_string(std::optional<WipedString>& value) noexcept;
// The clearing step for a byte buffer that is always present.
void wipe_bytes(WipedBytes& bytes) noexcept;

}  // namespace orvanta

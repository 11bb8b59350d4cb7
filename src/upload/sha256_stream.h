// A running SHA-256 over bytes as they pass. Move-only; one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace orvanta {

class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;

  void update(std::string_view bytes);
  // 64 lower-case hex digits of everything passed; empty when the library failed.
  std::string finish_hex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  bool failed_ = false;
};

}  // namespace orvanta

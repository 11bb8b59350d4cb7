/*
 * Unpacks the Brotli-compressed embedded files and finds them by name. FileTable keeps only a span
 * over the blobs. lookup finds a name by linear search and decompresses that blob on each call,
 * logging and returning nothing when the bytes do not decode.
 */
#include "assets/file_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "base/log.h"

namespace orvanta {
namespace {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const noexcept { BrotliDecoderDestroyInstance(state); }
};
using Decoder = std::unique_ptr<BrotliDecoderState, DecoderDeleter>;

}  // namespace

std::optional<std::string> brotli_decompress(std::span<const unsigned char> compressed) {
  // The unique_ptr with DecoderDeleter destroys the decoder on every return path.
  Decoder decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;

  std::string out;
  // Pages unpack to a few times their stored size; start there and grow as needed.
  out.resize(std::max<std::size_t>(compressed.size() * 4, 4096));
  std::size_t written = 0;
  const uint8_t* next_in = compressed.data();
  std::size_t available_in = compressed.size();
  while (true) {
    // Recomputed on each pass because the resize below may move the buffer.
    uint8_t* next_out = reinterpret_cast<uint8_t*>(out.data()) + written;
    std::size_t available_out = out.size() - written;
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // The bytes produced so far are worked out from the space the decoder left unused.
    written = out.size() - available_out;
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // The stream ended but input remains: trailing bytes make the whole blob invalid.
        if (available_in != 0) return std::nullopt;  // bytes after the end of the stream
        out.resize(written);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // Doubling the buffer lets the decoder resume at written, since it keeps its own state
        // between calls.
        out.resize(out.size() * 2);
        break;
      // All input was supplied at once, so needing more means the stream was cut short.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // all input read, stream not finished
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

FileTable::FileTable() : files_(embedded::ui_files()) {}

FileTable::FileTable(std::span<const embedded::Blob> files) : files_(files) {}

std::optional<std::string> FileTable::lookup(std::string_view name) const {
  // "index.html" and "/index.html" both become the key "/index.html".
  const std::string key = name.starts_with('/') ? std::string(name) : "/" + std::string(name);
  const auto it =
      std::ranges::find_if(files_, [&](const embedded::Blob& file) { return file.name == key; });
  if (it == files_.end()) return std::nullopt;
  std::optional<std::string> bytes = brotli_decompress(it->bytes);
  if (!bytes) log::error(log::Target::root, "embedded file {} does not decode", it->name);
  return bytes;
}

std::vector<std::string_view> FileTable::names() const {
  std::vector<std::string_view> out;
  out.reserve(files_.size());
  for (const auto& file : files_) out.push_back(file.name);
  return out;
}

}  // namespace orvanta

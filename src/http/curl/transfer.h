// One request in flight: its easy handle and the state that the engine thread (curl's callbacks)
// and the awaiting coroutine share.
//
// The state is guarded by one mutex. The engine thread never waits on the coroutine: when the
// upload queue is empty the read callback pauses the transfer, and when the reply buffer is full
// (streamed replies only) the write callback pauses it; the coroutine refills or drains and posts
// resume(). A streamed reply's first body bytes also wait, paused, until the coroutine has shown
// the head to the sink and said where the body goes: into the sink's own memory (its room,
// which the write callback fills straight from curl's buffer and which the coroutine replaces
// when it is full), or through the reply buffer to write(). The engine wakes the coroutine through
// one-slot channels, so a wake-up is never lost and several wake-ups coalesce. Buffered replies (no
// sink) are collected whole on the engine thread and handed over once, at the end.
//
// The channels belong to the awaiting coroutine's frame (Wakes), and the transfer keeps nothing
// of the coroutine's io_context: the engine may keep it after the coroutine and its io_context
// are gone (an io_context destroyed with
// transfers running takes their frames apart, and the last client reference with them). The
// engine thread never touches a channel: it posts the wake-up to the coroutine's strand, where
// it is dropped once the coroutine has detached.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "http/body_span.h"
#include "http/client.h"
#include "http/curl/curl_handles.h"
#include "http/url.h"

namespace orvanta::http::curl {

class Engine;

// Settings shared by every transfer of one client.
struct ClientConfig {
  ClientOptions options;
  HeaderList connect_to;
};

using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The awaiting coroutine's wake-ups, owned by its frame.
struct Wakes {
  // strand: the coroutine's, where every wake-up is delivered.
  explicit Wakes(const asio::any_io_executor& strand) : reply(strand, 1), body(strand, 1) {}
  Wake reply;
  Wake body;
};

class Transfer;

// Reply wake-ups put off on the engine thread: a streamed reply's bytes wake their coroutine
// once kReplyWakeBytes have gathered, when the engine has nothing more to read, or kWakeDelay
// after the first was put off, so a bulk body wakes it per batch instead of per TLS record.
struct DeferredWakes {
  static constexpr std::size_t kReplyWakeBytes = 256 << 10;
  static constexpr std::chrono::milliseconds kWakeDelay{2};
  std::vector<std::shared_ptr<Transfer>> transfers;
  std::chrono::steady_clock::time_point oldest;
  // Engine thread: the list the callbacks of this thread put their wake-ups on (none: at once).
  static void use_on_this_thread(DeferredWakes* wakes);
  // Sends every wake-up put off.
  void flush();
};

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  // Chunks of a streamed body held ahead of curl: the one being sent and the next; small ones
  // (views of a source's buffer) also while fewer than kQueuedBytes wait, so that curl finds
  // a full upload buffer's worth at each read.
  static constexpr std::size_t kQueuedChunks = 2;
  static constexpr std::size_t kQueuedBytes = 2 << 20;
  // Bytes of a streamed reply held before curl is paused.
  static constexpr std::size_t kReplyHighWater = 4 << 20;

  // Validates the request and sets every option on a new easy handle. A whole body is moved
  // into the transfer; the body of a streamed request and the sink stay with the request, and
  // the caller feeds and drains them.
  static Result<std::shared_ptr<Transfer>> create(std::shared_ptr<const ClientConfig> config,
                                                  Request& request);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // What the coroutine takes from the reply side at one wake-up.
  struct ReplyTake {
    std::optional<ReplyHead> head;  // once, when the final head is complete
    std::string bytes;
    std::size_t filled = 0;      // bytes put in the sink's room since the last take
    std::size_t wants_room = 0;  // the room is full: this many bytes wait for a new one
    bool finished = false;
  };

  // --- coroutine side (any thread); engine is used to post resume commands ---
  // Hands the coroutine's wake-ups to the transfer, before it is added to the engine.
  void attach(Wakes& wakes);
  // Takes them back (and aborts the transfer unless it has finished): no wake-up reaches them
  // afterwards. On the coroutine's strand, or once nothing runs on it any more.
  void detach(Engine& engine);
  // The attached wake-ups; only while attached.
  Wake& reply_wake() { return wakes_->reply; }
  Wake& body_wake() { return wakes_->body; }
  // Swaps the received bytes out (spare's buffer takes their place, keeping its capacity) and
  // resumes a reply paused for room.
  ReplyTake take_reply(Engine& engine, std::string& spare);
  // Where a streamed reply's body goes from now on: into room (which curl's bytes fill from its
  // start) or, when room is empty, through the reply buffer. Resumes the paused reply.
  void set_room(Engine& engine, std::span<unsigned char> room);
  // Room in the upload queue: true, or false after setting want_room (a wake follows).
  bool room_or_wait();
  bool finished();
  // Queues a chunk of a streamed body / marks its end; resumes a paused upload. The chunk's
  // keep is let go once curl has copied its bytes, or when the transfer ends.
  void push_chunk(Engine& engine, BodySpan chunk);
  void end_body(Engine& engine);
  // Ends the transfer with error (also when it is already queued but not started).
  void abort(Engine& engine, std::string error);
  // The head once finished without error, else the error ("request cancelled" when unfinished).
  Result<ReplyHead> outcome();

  // --- engine thread ---
  CURL* easy() const { return easy_.get(); }
  // The reply's wake-up put off by DeferredWakes, if it is still due.
  void flush_reply_wake();
  // Lifts the pauses that no longer apply; a transfer that curl cannot resume is removed.
  void resume(Engine& engine);
  // The transfer left the multi (done, removed, or never added). An error given here is the
  // transfer's error unless it already has one; else curl's code and message make it.
  void on_finished(CURLcode code, std::string error = {});
  EasyHandle release_easy() { return std::move(easy_); }
  bool in_multi = false;

 private:
  Transfer() = default;
  Status configure(Request& request);
  // configure's steps, in order: our parse of the URL and curl's, which must agree; the easy
  // handle with the client's options; the header list; the method and the body; the stall limit.
  Status parse_target(const std::string& text);
  Status make_easy_handle();
  Status add_headers(const Request& request);
  Status set_method_and_body(Request& request);
  Status set_low_speed_limit(const Request& request);
  // The request was sent (connection and TLS set up); engine thread.
  bool connected() const;
  // Room for another chunk of a streamed body. Mutex held.
  bool has_room() const { return chunks_.size() < kQueuedChunks || queued_bytes_ < kQueuedBytes; }
  // A buffered reply makes room for its announced length, when that is sane. Mutex held.
  void reserve_for_body();
  // Wakes the attached coroutine through one of its channels, from the engine thread or any
  // other: posted to the channel's executor (the coroutine's strand). Mutex held.
  void wake(Wake Wakes::*channel);

  // curl's callbacks: each runs its body below inside guarded, so nothing escapes into curl
  // (a thrown error aborts the transfer).
  static size_t on_header(char* data, size_t size, size_t count, void* self) noexcept;
  static size_t on_write(char* data, size_t size, size_t count, void* self) noexcept;
  static size_t on_read(char* data, size_t size, size_t count, void* self) noexcept;
  static int on_seek(void* self, curl_off_t offset, int origin) noexcept;
  size_t take_header(char* data, size_t len);
  size_t take_reply(char* data, size_t len);
  size_t give_body(char* data, size_t capacity);
  int seek_body(curl_off_t offset, int origin);

  std::shared_ptr<const ClientConfig> config_;
  EasyHandle easy_;
  UrlHandle url_handle_;
  HeaderList headers_;
  Url url_;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  std::optional<LowSpeedLimit> low_speed_;
  std::optional<WipedString> own_cookie_;  // the request's own session, sent instead of the store's

  std::mutex mutex_;
  // Set-Cookie values of the reply being read, for the client's cookie store.
  std::vector<WipedString> set_cookies_;
  Wakes* wakes_ = nullptr;  // the coroutine's, while attached
  // Request body: a whole buffer (rewindable) or queued chunks of a stream.
  WipedString whole_body_;
  std::size_t whole_pos_ = 0;
  bool streamed_ = false;
  std::deque<BodySpan> chunks_;
  std::size_t queued_bytes_ = 0;  // of chunks_, not yet copied to curl
  std::size_t front_pos_ = 0;
  bool body_complete_ = false;
  bool want_room_ = false;
  bool send_paused_ = false;
  // Reply.
  bool buffer_reply_ = true;  // no sink: collect the whole body here
  bool no_body_ = false;      // HEAD: the content-length announces nothing that comes
  ReplyHead head_;
  bool head_complete_ = false;
  bool head_taken_ = false;
  std::string incoming_;
  bool recv_paused_ = false;
  // A streamed reply: the coroutine has said where the body goes (set_room).
  bool sink_ready_ = false;
  std::span<unsigned char> room_;  // the sink's memory; empty: the body goes to incoming_
  std::size_t room_used_ = 0;
  std::size_t room_unreported_ = 0;   // put in the room, not yet taken by the coroutine
  std::size_t room_wanted_ = 0;       // a chunk that did not fit waits for a new room
  bool reply_wake_deferred_ = false;  // on the engine thread's DeferredWakes, not yet sent
  // End.
  bool finished_ = false;
  bool aborted_ = false;
  std::string error_;
};

// Attaches the coroutine's wake-ups for the life of the coroutine's frame, also when the frame
// is destroyed unfinished.
class Attachment {
 public:
  Attachment(Transfer& transfer, Engine& engine, Wakes& wakes)
      : transfer_(transfer), engine_(engine) {
    transfer_.attach(wakes);
  }
  ~Attachment() { transfer_.detach(engine_); }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;

 private:
  Transfer& transfer_;
  Engine& engine_;
};

}  // namespace orvanta::http::curl

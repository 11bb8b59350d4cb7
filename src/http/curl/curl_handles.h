// RAII holders for the libcurl handles: each frees its handle once, cannot be copied, and moves
// without throwing. Header lists are zeroed before they are freed, since they carry cookies.
#pragma once

#include <curl/curl.h>

#include <cstring>
#include <utility>

#include "base/wiped.h"

namespace orvanta::http::curl {

template <class T, void (*Free)(T*)>
class Handle {
 public:
  Handle() noexcept = default;
  explicit Handle(T* raw) noexcept : raw_(raw) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.raw_, nullptr));
    return *this;
  }
  ~Handle() { reset(); }

  T* get() const noexcept { return raw_; }
  T* release() noexcept { return std::exchange(raw_, nullptr); }
  explicit operator bool() const noexcept { return raw_ != nullptr; }
  void reset(T* raw = nullptr) noexcept {
    if (raw_) Free(raw_);
    raw_ = raw;
  }

 private:
  T* raw_ = nullptr;
};

inline void free_easy(CURL* h) {
  curl_easy_cleanup(h);
}
inline void free_multi(CURLM* h) {
  curl_multi_cleanup(h);
}
inline void free_url(CURLU* h) {
  curl_url_cleanup(h);
}
inline void free_slist(curl_slist* list) {
  for (curl_slist* node = list; node; node = node->next) {
    if (node->data) secure_zero(node->data, std::strlen(node->data));
  }
  curl_slist_free_all(list);
}
// Text that libcurl allocated (curl_url_get).
inline void free_curl_text(char* text) {
  curl_free(text);
}

using EasyHandle = Handle<CURL, free_easy>;
using MultiHandle = Handle<CURLM, free_multi>;
using UrlHandle = Handle<CURLU, free_url>;
using CurlText = Handle<char, free_curl_text>;

// A header list; append() keeps the list whole when libcurl runs out of memory.
class HeaderList {
 public:
  HeaderList() noexcept = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  HeaderList(HeaderList&& other) noexcept : head_(std::exchange(other.head_, nullptr)) {}
  HeaderList& operator=(HeaderList&& other) noexcept {
    if (this != &other) {
      free_slist(head_);
      head_ = std::exchange(other.head_, nullptr);
    }
    return *this;
  }
  ~HeaderList() { free_slist(head_); }

  bool append(const char* line) noexcept {
    curl_slist* next = curl_slist_append(head_, line);
    if (!next) return false;
    head_ = next;
    return true;
  }
  curl_slist* get() const noexcept { return head_; }
  bool empty() const noexcept { return head_ == nullptr; }

 private:
  curl_slist* head_ = nullptr;
};

}  // namespace orvanta::http::curl

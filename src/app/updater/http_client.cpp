/*
 * Performs one blocking GET with libcurl and collects the body in memory up to a limit. http_get
 * sets up the handle, and on_data receives the body in pieces through a Sink that points at the
 * reply. An HTTP error status still counts as received, so callers must check status too.
 */
#include "app/updater/http_client.hpp"

#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace morvalen::updater {
namespace {

struct Sink {
  std::vector<std::uint8_t>* body;
  std::size_t max;
  bool too_large = false;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // Tested before the append, so the body never exceeds max: with max 10 and 8 bytes stored, a
  // piece of 2 fits and one of 3 ends the transfer.
  if (sink->body->size() + n > sink->max) {
    sink->too_large = true;
    return 0;  // ends the transfer
  }
  sink->body->insert(sink->body->end(), data, data + n);
  return n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

HttpReply http_get(const HttpRequest& request) {
  // libcurl's global setup runs once, even when several pool threads make their first request
  // together.
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  HttpReply reply;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    reply.error = "could not start a transfer";
    return reply;
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& h : request.headers) {
    // The append returns the head of the same list, so the old pointer is released, not freed,
    // before the new one is taken. On failure the old list still belongs to headers.
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (next == nullptr) {
      reply.error = "could not build the request headers";
      return reply;
    }
    (void)headers.release();
    headers.reset(next);
  }
  Sink sink{&reply.body, request.max_body};
  const char* protocols = request.https_only ? "https" : "http,https";
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // Keeps libcurl from using signals for time-outs, which is unsuitable in a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A stalled server must not hold the check lock for the rest of the run.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // Gives up after 60 seconds below 1 byte per second; a slow download that keeps moving has no
  // total limit.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // Stopping from on_data looks like a write error to libcurl, so the flag supplies the real
    // reason.
    reply.error = sink.too_large ? "reply body too large" : curl_easy_strerror(rc);
    reply.body.clear();
    return reply;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.received = true;
  return reply;
}

}  // namespace morvalen::updater

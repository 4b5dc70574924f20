#include "library/fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <mutex>
#include <thread>

#include "app/program.h"
#include "types/restype.h"

namespace {

// Once per process, before any thread makes a handle.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The time of the last byte, for the stall timeout: libcurl's own low-speed
// limit averages over several seconds, so a server that sends a few bytes and
// then nothing would hold a try for longer than asked.
struct Watch {
  std::chrono::steady_clock::time_point last;
  curl_off_t seen = -1;
  double stall_seconds = 0;
  bool stalled = false;
};

int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  (void)dltotal, (void)ultotal;
  Watch& w = *static_cast<Watch*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (dlnow + ulnow != w.seen) {
    w.seen = dlnow + ulnow;
    w.last = now;
    return 0;
  }
  w.stalled = std::chrono::duration<double>(now - w.last).count() > w.stall_seconds;
  return w.stalled ? 1 : 0;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// The failures that may go on another try: the network, the server's own
// trouble (5xx) and its asking to wait (408, 429).
bool transient_status(long status) { return status == 408 || status == 429 || status >= 500; }

bool transient_code(CURLcode c) {
  switch (c) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_CONNECT_ERROR:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool fetchable_url(const std::string& url) { return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0; }

Fetcher::Fetcher() {
  global_init();
  curl_ = curl_easy_init();
  if (!curl_) die("%s: cannot start the HTTP client (libcurl)\n", program_name().c_str());
}

Fetcher::~Fetcher() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

FetchResult Fetcher::fetch(const std::string& url, std::string& body, const FetchOptions& o, const BodyCheck& check,
                           const std::string& post_json) {
  CURL* c = static_cast<CURL*>(curl_);
  FetchResult r;
  char errbuf[CURL_ERROR_SIZE];
  const std::string agent = std::string("rnalib/") + project_version();
  for (int attempt = 0; attempt <= o.retries; ++attempt) {
    if (attempt > 0) {
      const double wait = o.backoff_seconds * std::pow(2.0, attempt - 1);
      std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    }
    ++r.tries;
    body.clear();
    errbuf[0] = '\0';
    curl_easy_reset(c);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, std::lround(o.stall_seconds * 1000)));
    Watch watch;
    watch.last = std::chrono::steady_clock::now();
    watch.stall_seconds = o.stall_seconds;
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &watch);
    curl_slist* headers = nullptr;
    if (!post_json.empty()) {
      headers = curl_slist_append(headers, "Content-Type: application/json");
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_json.c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(post_json.size()));
    }
    const CURLcode code = curl_easy_perform(c);
    curl_slist_free_all(headers);
    r.status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    if (watch.stalled) {
      char text[96];
      snprintf(text, sizeof text, "no data for %g s (the server stalled)", o.stall_seconds);
      r.error = text;
      r.transient = true;
    } else if (code != CURLE_OK) {
      r.error = errbuf[0] ? errbuf : curl_easy_strerror(code);
      r.transient = transient_code(code);
    } else if (r.status != 200 && r.status != 204) {  // 204: the search service has no hits
      r.error = "HTTP " + std::to_string(r.status) + (r.status == 404 ? " (not found)" : "");
      r.transient = transient_status(r.status);
    } else if (std::string why = check ? check(body) : ""; !why.empty()) {
      r.error = why;
      r.transient = true;
    } else {
      r.ok = true;
      r.error.clear();
      return r;
    }
    if (!r.transient) break;
  }
  body.clear();
  return r;
}

// Files over HTTP(S), through libcurl: one request at a time per Fetcher, a
// stall timeout, and retries with back-off for the failures that a second
// try can mend. The body comes back whole in memory: the caller checks it
// before anything is written, so a half-received file never reaches a disk.
#pragma once

#include <functional>
#include <string>

struct FetchOptions {
  double stall_seconds = 60;   // no byte for this long ends a try
  int retries = 3;             // further tries after a transient failure
  double backoff_seconds = 1;  // before the first retry; doubled for each later one
};

struct FetchResult {
  bool ok = false;
  long status = 0;        // the HTTP status of the last try (0: no answer)
  bool transient = false; // the last failure was one that a retry could mend
  int tries = 0;
  std::string error;      // why the last try failed
};

// A body that arrived whole may still be no good (an HTML page, a truncated
// gzip stream): check says why, "" when it is good; a bad body is retried
// like a transient failure.
using BodyCheck = std::function<std::string(const std::string& body)>;

class Fetcher {
 public:
  Fetcher();
  ~Fetcher();
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  // GET url, or POST post_json when it is not empty, into body.
  FetchResult fetch(const std::string& url, std::string& body, const FetchOptions& o, const BodyCheck& check = {},
                    const std::string& post_json = "");

 private:
  void* curl_;
};

// Whether url is one this client fetches: http:// or https://.
bool fetchable_url(const std::string& url);

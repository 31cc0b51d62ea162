#pragma once

// One thread drives every libcurl transfer of the process through one multi
// handle. Sharing the multi handle is what makes connections last: its
// connection cache keeps each endpoint's connection open between requests
// (HTTP/1.1 keep-alive, or one HTTP/2 connection that carries concurrent
// requests), it keeps the parsed CA store, so the system's bundle is read
// once per process instead of once per connection, and with the loop's share
// handle a new connection to a known host resumes its TLS session. A multi
// handle must not be used by two threads at once, so callers hand their
// transfer to the loop's thread and wait for it to end.

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zelko {

class CurlTransferLoop {
 public:
  // The loop of the process, created on first use. It lives while someone
  // holds it: when the last holder lets go, its thread is joined and its
  // connections are closed. Thread-safe. A child forked after the loop was
  // created cannot use it (the thread is not copied by fork).
  static std::shared_ptr<CurlTransferLoop> Shared();

  CurlTransferLoop();
  ~CurlTransferLoop();
  CurlTransferLoop(const CurlTransferLoop&) = delete;
  CurlTransferLoop& operator=(const CurlTransferLoop&) = delete;

  // Attaches `easy` to the loop's share handle (TLS sessions). Call once per
  // easy handle, before Run.
  void attach(CURL* easy);

  // Runs `easy`, set up by the caller and attached, to its end on the loop's
  // thread, blocking the caller meanwhile, and returns libcurl's result for
  // it. When `ctx` is cancelled or its deadline passes first, the transfer is
  // abandoned at once (its connection is closed rather than reused) and the
  // context's error is returned. The caller owns `easy` and may read it
  // (curl_easy_getinfo) after Run returns. Thread-safe: any number of
  // threads may run transfers at the same time.
  Result<CURLcode> Run(CURL* easy, const Context& ctx);

 private:
  struct Transfer;

  void loop();
  // Moves transfers handed in by callers into the multi handle, and ends the
  // ones whose context was cancelled or ran out of time.
  void admitAndAbandon();
  // Ends the transfers that libcurl reports as done.
  void collectDone();
  // How long the loop may sleep: until the nearest context deadline, at most
  // a second while transfers run, and until woken when none does.
  int waitMillis() const;
  void finish(Transfer* t);

  std::unique_ptr<CURLM, void (*)(CURLM*)> multi_;
  std::unique_ptr<CURLSH, void (*)(CURLSH*)> share_;
  // One lock per kind of data libcurl keeps in the share handle.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks_;

  std::mutex mu_;                   // guards incoming_, stopping_ and Transfer::cancelled/done
  std::vector<Transfer*> incoming_;  // handed in, not yet in the multi handle
  bool stopping_ = false;

  std::vector<Transfer*> running_;  // in the multi handle; the loop's thread only
  std::thread thread_;              // started last, joined by the destructor
};

}  // namespace zelko

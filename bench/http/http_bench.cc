// The cost of an HTTPS request through the HTTP client, against a
// loopback TLS server whose certificate comes from a CA made up here: a
// provider's six calls of one turn over the connection kept from the call
// before, and the same calls when the server closes every connection after
// one response (a TCP and a TLS handshake each time, with the session
// resumed). Best of several rounds of each, taken one after the other; the
// ratio is of the two in the same run. A real network adds a round trip or
// two to every new connection on top of what is shown.
//
//   http_bench [--rounds 7] [--calls 6]

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/http_client.h"
#include "common/process_timing.h"
#include "common/work_dir.h"
#include "testing/loopback_server.h"
#include "testing/test_ca.h"

namespace {

using namespace zelko;
using Clock = std::chrono::steady_clock;

struct Figure {
  double wall = 1e9;  // seconds per call, best round
  double cpu = 1e9;
};

std::unique_ptr<testing::LoopbackServer> server(const testing::TlsFiles& tls, bool keep_alive) {
  auto s = std::make_unique<testing::LoopbackServer>(tls);
  s->server().Post(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn"})",
                    "application/json");
  });
  s->server().set_keep_alive_max_count(keep_alive ? testing::kKeepAliveRequests : 1);
  s->start();
  return s;
}

// One round: `calls` requests through a client that lives for the round.
void round(HttpClient& client, const std::string& url, int calls, Figure& best) {
  struct rusage before {
  }, after{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    HttpRequest req;
    req.method = "POST";
    req.url = url + "/v1/messages";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = R"({"model":"m","max_tokens":100,"messages":[{"role":"user","content":"hi"}]})";
    auto res = client.Send(req, Context());
    if (!res || res->status != 200) {
      std::fprintf(stderr, "request failed: %s\n", res ? "status" : res.error().message().c_str());
      std::exit(1);
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  getrusage(RUSAGE_SELF, &after);
  best.wall = std::min(best.wall, wall / calls);
  best.cpu = std::min(best.cpu, (bench::cpuOf(after) - bench::cpuOf(before)) / calls);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  int calls = 6;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (flag == "--calls") calls = std::atoi(argv[i + 1]);
  }
  const bench::WorkDir work("", "zelko-http-bench");
  testing::TestCa ca(work.path(), "bench");
  const testing::TlsFiles tls = ca.issue("server", {"127.0.0.1"});
  auto kept = server(tls, true);
  auto closing = server(tls, false);
  Figure kept_fig, closing_fig;
  {
    auto client = HttpClient::New({.timeout = std::chrono::seconds(30), .max_body_bytes = 0},
                                    {.ca_file = ca.caFile()});
    for (int r = 0; r < rounds; ++r) {
      round(*client, kept->url(), calls, kept_fig);
      round(*client, closing->url(), calls, closing_fig);
    }
  }
  std::printf("%d calls a round, best of %d rounds, per call:\n", calls, rounds);
  std::printf("%-34s %10s %10s %12s\n", "", "wall ms", "cpu ms", "connections");
  std::printf("%-34s %10.3f %10.3f %12zu\n", "kept-alive connection", kept_fig.wall * 1e3,
              kept_fig.cpu * 1e3, kept->connections());
  std::printf("%-34s %10.3f %10.3f %12zu\n", "new connection per call (resumed)",
              closing_fig.wall * 1e3, closing_fig.cpu * 1e3, closing->connections());
  std::printf("ratio new/kept: wall %.2f, cpu %.2f (cpu of both ends: the server runs here)\n",
              closing_fig.wall / kept_fig.wall, closing_fig.cpu / kept_fig.cpu);
  return 0;
}

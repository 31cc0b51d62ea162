#pragma once

// zelko doctor: checks an installation before the operator relies on it —
// configuration, credentials, reachability of the model endpoint, exec policy,
// spend brake, separation of workspace and data directory, Telegram settings,
// data directory, memory size against the context budget, session logs and
// the running program — and renders one line per check with a closing
// verdict. The rows are fixed, for readers of the report; whether exec
// commands are confined is told by `chat` and `run` when they start.
//
// The report never holds a whole secret: it is what operators paste into bug
// reports. Keys and the bot token appear only masked (maskSecret), URL
// credentials never (base/redact.h).

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/http_client.h"
#include "base/redact.h"
#include "config/config.h"

namespace zelko::doctor {

// The reachability probe's whole-request time limit: an endpoint that never
// answers costs the report at most this long.
inline constexpr std::chrono::milliseconds kProbeTimeout{5000};

// One row of the report. Its mark is "✔" when ok, "⚠" when not ok but only a
// warning, "✘" otherwise; only "✘" fails the report.
struct Check {
  std::string name;
  bool ok = false;
  bool warn = false;
  std::string msg;
};

struct Report {
  std::string text;
  bool healthy = false;  // no row has "✘"
};

// Loads the configuration (going on with whatever record loading returned when
// it fails), runs every check in order and renders the report. Never fails:
// every problem becomes a row. Side effects: creates the data directory when
// missing, may move an older memory file into place (memory::Store::New), and
// sends one GET without credentials to the configured model endpoint.
Report Run();

// The rows for a load outcome: `config_path` is where the configuration was
// looked for, `probe` the client of the reachability check (it must not
// follow redirects). The rows' order is fixed; a check that does not apply
// adds no row.
std::vector<Check> runChecks(const config::Loaded& loaded, const std::string& config_path,
                             HttpClient& probe);

// What every text of the report that does not come from its own wording
// passes: the API keys and the bot token of `cfg` (when 8 bytes or longer)
// replaced by maskSecret of themselves, the credentials of its two base URLs
// and of any URL quoted in a text masked by their place.
Redactor reportRedactor(const config::Config& cfg);

// The report text of `checks`: one line per row, " MARK NAME MSG" with the
// name padded to 22 characters and the message's control characters (line
// breaks included) escaped, then the verdict line after an empty line.
Report renderReport(const std::vector<Check>& checks);

// The options of the probe's own client: the body left unread beyond its
// first byte (a body cap of one byte stops the transfer as soon as the body
// starts, which the client reports as a truncated response, not an error),
// and an overall time limit of `timeout`. The client sends no credentials
// and follows no redirects.
HttpClientOptions probeClientOptions(std::chrono::milliseconds timeout = kProbeTimeout);

}  // namespace zelko::doctor

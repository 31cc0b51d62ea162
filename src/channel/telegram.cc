// Bot API calls, reply sending and chat approvals. Redaction happens where a
// text is made, not where it is printed: every error leaving this file is a
// new error holding only redacted text, so nothing can reach the token by
// unwrapping a cause (transport errors quote the request URL, which holds it).

#include "channel/telegram.h"

#include <algorithm>
#include <cstdlib>

#include "base/crypto.h"
#include "base/logger.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "channel/sanitize.h"
#include "channel/spool.h"

namespace zelko::channel {
namespace {

using std::chrono::nanoseconds;

// A rate-limited piece is tried this often at most, and no wait is longer
// than the longest poll back-off.
constexpr int kMaxSendAttempts = 5;
constexpr auto kMaxRetryAfter = std::chrono::minutes(5);

constexpr char kHex[] = "0123456789ABCDEF";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Percent-encoding; `keep` says which bytes stay as they are.
template <typename Keep>
std::string percentEncode(std::string_view s, Keep keep, bool space_as_plus, bool lower_hex) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      char hi = kHex[c >> 4], lo = kHex[c & 15];
      if (lower_hex) {
        hi = static_cast<char>(std::tolower(hi));
        lo = static_cast<char>(std::tolower(lo));
      }
      out.push_back(hi);
      out.push_back(lo);
    }
  }
  return out;
}

std::string queryEscape(std::string_view s, bool lower_hex = false) {
  return percentEncode(s, unreserved, true, lower_hex);
}

// A token is "digits:letters"; the colon may stand in a path. Anything else
// that is not unreserved is escaped, so a token with "/", "?" or "#" in it
// cannot change which URL is asked.
std::string pathEscape(std::string_view s, bool lower_hex = false) {
  return percentEncode(s, [](unsigned char c) { return unreserved(c) || c == ':'; }, false, lower_hex);
}

std::vector<std::string> tokenForms(const std::string& token) {
  if (token.empty()) return {};
  std::vector<std::string> forms = {token,
                                    pathEscape(token),
                                    pathEscape(token, true),
                                    queryEscape(token),
                                    queryEscape(token, true),
                                    percentEncode(token, unreserved, false, false),
                                    percentEncode(token, unreserved, false, true)};
  std::sort(forms.begin(), forms.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  return forms;
}

std::string_view decisionWord(std::string_view w) {
  if (w == "y" || w == "yes" || w == "approve") return "allow";
  if (w == "n" || w == "no" || w == "deny") return "deny";
  return {};
}

// The envelope, or nullopt when the body is not one (not JSON, not an object,
// or a field of the wrong type).
std::optional<TgResponse> decodeEnvelope(std::string_view body) {
  auto tree = parseJson(body);
  if (!tree || !tree->is_object()) return std::nullopt;
  TgResponse r;
  RecordDecoder d("response");
  d.field("ok", &r.OK)
      .field("description", &r.Description)
      .field("error_code", &r.ErrorCode)
      .field("result",
             [&r](const Json& v, const std::string&) -> Status {
               r.Result = v;
               return {};
             })
      .field("parameters", [&r](const Json& v, const std::string& name) -> Status {
        RecordDecoder p(name);
        p.field("retry_after", &r.RetryAfter);
        return v.is_object() || v.is_null() ? p.decode(v)
                                            : fail(unmarshalTypeError(v, name, "parameters"));
      });
  if (!d.decode(*tree)) return std::nullopt;
  return r;
}

}  // namespace

std::string encodeForm(const FormParams& params) {
  std::string body;
  for (const auto& [key, values] : params) {
    for (const std::string& value : values) {
      if (!body.empty()) body.push_back('&');
      body.append(queryEscape(key)).push_back('=');
      body.append(queryEscape(value));
    }
  }
  return body;
}

std::string newNonce() {
  if (auto hex = randomHex(4)) return *hex;
  const auto ns = std::chrono::duration_cast<nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return std::to_string(ns % 100000);
}

nanoseconds randDuration(nanoseconds n) {
  if (n.count() <= 0) return nanoseconds::zero();
  auto r = randomBelow(static_cast<uint64_t>(n.count()));
  if (!r) return n / 2;
  return nanoseconds(static_cast<int64_t>(*r));
}

std::string telegramAPIBase() {
  const char* env = std::getenv(std::string(kTelegramAPIBaseEnv).c_str());
  std::string base = env && *env ? env : std::string(kDefaultTelegramAPIBase);
  while (base.ends_with('/')) base.pop_back();
  return base;
}

bool ChatApprover::Approve(std::string_view title, std::string_view detail) {
  return t_.ApproveFor(chat_id_, title, detail);
}

// One question waiting for its answer. `answer` is written only under the
// channel's mu_, by whoever removes the entry from pending_.
struct Telegram::Approval {
  int64_t chat_id = 0;
  Context answered;         // cancelled when the answer is in (or the run stops)
  std::optional<bool> answer;
};

Telegram::Telegram(config::TelegramConfig cfg, kernel::TurnHandler& kernel, std::string data_dir,
                   TelegramOptions options)
    : cfg_(std::move(cfg)),
      kernel_(kernel),
      client_(NewCurlHttpClient(
          {.timeout = std::chrono::seconds(70), .max_body_bytes = kMaxResponseBytes})),
      base_((options.api_base.empty() ? telegramAPIBase() : options.api_base) + "/bot" +
            pathEscape(cfg_.BotToken)),
      token_(cfg_.BotToken),
      token_forms_(tokenForms(cfg_.BotToken)),
      data_dir_(std::move(data_dir)),
      options_(std::move(options)) {}

Telegram::~Telegram() = default;

std::unique_ptr<Telegram> NewTelegram(config::TelegramConfig cfg, kernel::TurnHandler& kernel,
                                      std::string data_dir, TelegramOptions options) {
  return std::unique_ptr<Telegram>(
      new Telegram(std::move(cfg), kernel, std::move(data_dir), std::move(options)));
}

std::string Telegram::redact(std::string_view text) const {
  std::string out(text);
  for (const std::string& form : token_forms_) {
    for (size_t pos = 0; (pos = out.find(form, pos)) != std::string::npos;) {
      out.replace(pos, form.size(), kTokenRedacted);
      pos += kTokenRedacted.size();
    }
  }
  return out;
}

Error Telegram::redactErr(const Error& err) const {
  return Error(redact(err.message()), err.kind(), err.errnum());
}

bool Telegram::wait(const Context& ctx, nanoseconds d) const {
  return options_.sleep ? options_.sleep(ctx, d) : ctx.wait_for(d);
}

Result<TgResponse> Telegram::call(const Context& ctx, std::string_view method,
                                  const FormParams& params) {
  HttpRequest request{
      .method = "POST",
      .url = base_ + "/" + std::string(method),
      .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
      .body = encodeForm(params),
  };
  auto response = client_->Send(request, ctx);
  if (!response) return fail(redactErr(response.error()));
  auto envelope = decodeEnvelope(response->body);
  if (!envelope) {
    // Redacted before the cut, so no part of a token survives the cut.
    const std::string body = redact(response->body);
    return failf("telegram {}: bad response: {}", method, firstRunes(body, 200));
  }
  return std::move(*envelope);
}

Result<TgResponse> Telegram::api(const Context& ctx, std::string_view method,
                                 const FormParams& params) {
  ZELKO_ASSIGN_OR_RETURN(TgResponse r, call(ctx, method, params));
  if (!r.OK) return fail(Error(redact(fmt::format("telegram {}: {}", method, r.Description))));
  return r;
}

Status Telegram::sendPiece(const Context& ctx, int64_t chat_id, std::string_view piece) {
  const FormParams params = {{"chat_id", {std::to_string(chat_id)}},
                             {"text", {std::string(piece)}}};
  for (int attempt = 1;; ++attempt) {
    ZELKO_ASSIGN_OR_RETURN(TgResponse r, call(ctx, "sendMessage", params));
    if (r.OK) return {};
    Error refused(redact(fmt::format("telegram sendMessage: {}", r.Description)));
    // A rate limit is Telegram asking for patience, not refusing the text:
    // dropping the piece would cut the reply short.
    if ((r.ErrorCode != 429 && r.RetryAfter <= 0) || attempt == kMaxSendAttempts) {
      return fail(refused);
    }
    const nanoseconds pause = std::min<nanoseconds>(
        std::chrono::seconds(std::max<int64_t>(r.RetryAfter, 1)), kMaxRetryAfter);
    if (!wait(ctx, pause)) return fail(refused);
  }
}

std::vector<std::string> replyPieces(std::string_view text) {
  // Only valid UTF-8 is cut safely: a run of stray continuation bytes gives
  // the character-boundary cut nothing to stop at, and Telegram refuses such
  // bytes anyway.
  const std::string valid = toValidUtf8(text);
  std::vector<std::string> pieces;
  for (std::string_view rest = valid; !rest.empty();) {
    const std::string_view piece = truncateRunes(rest, kMaxPieceBytes);
    pieces.emplace_back(piece);
    rest.remove_prefix(piece.size());
  }
  return pieces;
}

Status Telegram::send(const Context& ctx, int64_t chat_id, std::string_view text,
                      nanoseconds grace) {
  std::optional<Context> fresh;  // the grace context, made once when needed
  auto useFresh = [&]() -> const Context& {
    if (!fresh) fresh = Context().withTimeout(grace);
    return *fresh;
  };
  const bool may_use_grace = grace > nanoseconds::zero();
  for (const std::string& piece : replyPieces(redact(text))) {
    const Context& use = fresh ? *fresh : may_use_grace && ctx.cancelled() ? useFresh() : ctx;
    Status s = sendPiece(use, chat_id, piece);
    if (!s && may_use_grace && !fresh && ctx.cancelled()) s = sendPiece(useFresh(), chat_id, piece);
    if (!s) {
      logf("telegram send to {} failed: {}", chat_id, s.error().message());
      return s;
    }
  }
  return {};
}

bool Telegram::ApproveFor(int64_t chat_id, std::string_view title, std::string_view detail) {
  if (chat_id == 0) return false;
  auto approval = std::make_shared<Approval>();
  approval->chat_id = chat_id;
  approval->answered = run_ctx_.withCancel();
  std::string code;
  {
    std::lock_guard lock(mu_);
    // The fallback code has only 100,000 values; never hand out one in use.
    do {
      code = newNonce();
    } while (pending_.contains(code));
    pending_.emplace(code, approval);
  }
  // Removes the entry if it is still this approval's and reads the answer
  // under the same lock, so an answer is either taken into account or never
  // consumed.
  auto finish = [&]() -> bool {
    std::lock_guard lock(mu_);
    if (auto it = pending_.find(code); it != pending_.end() && it->second == approval) {
      pending_.erase(it);
    }
    return approval->answer.value_or(false);
  };

  const std::string prompt = fmt::format(
      "⚠ approval needed — {}\n\n{}\n\nReply exactly:  yes {}\n(expires in 2 minutes; anything "
      "else denies)",
      title, sanitizeDetail(detail), code);
  if (Status s = send(run_ctx_.withTimeout(options_.prompt_timeout), chat_id, prompt); !s) {
    logf("telegram: approval prompt to {} failed to send: {}", chat_id, s.error().message());
    finish();
    return false;
  }
  // Ends early on the answer, or when the run stops: a stopping bot denies
  // rather than hold its shutdown for the rest of the two minutes.
  approval->answered.wait_for(options_.approval_timeout);
  return finish();
}

bool Telegram::answerApproval(int64_t chat_id, std::string_view text) {
  const std::string lowered = toLowerUnicode(text);
  const std::vector<std::string_view> words = splitFields(lowered);
  if (words.size() < 2) return false;
  const std::string_view decision = decisionWord(words[0]);
  if (decision.empty()) return false;
  std::shared_ptr<Approval> approval;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(words[1]);
    if (it == pending_.end() || it->second->chat_id != chat_id) return false;
    approval = it->second;
    approval->answer = decision == "allow";
    pending_.erase(it);
  }
  approval->answered.cancel();
  return true;
}

}  // namespace zelko::channel

// The Telegram update loop. The poller admits a message only from an
// allowlisted chat (and sender), turns approval answers into decisions, and
// makes every other message durable in the spool before the next poll's
// offset lets Telegram forget it. One worker takes spooled messages in order,
// runs a kernel turn for each and commits it once its reply is out.
//
// Stopping: a turn that completes is answered (within a short grace if the
// run is stopping; a reply already on its way is finished, not sent again)
// and committed. A turn the stop cut short is left in the spool and handled
// again after the restart when none of its tool calls ran, so no message in
// hand is lost; once one ran, handling it again would repeat it, so the
// message is committed and the operator told that the turn did not complete.

#include "channel/telegram.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <thread>

#include "base/crypto.h"
#include "base/logger.h"
#include "base/text.h"
#include "base/unicode.h"
#include "channel/spool.h"

namespace zelko::channel {
namespace {

using std::chrono::nanoseconds;

constexpr auto kFirstBackoff = std::chrono::seconds(1);
constexpr auto kMaxBackoff = std::chrono::minutes(5);

bool contains(const std::vector<int64_t>& ids, int64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

Status decodeInto(const Json& v, const std::string& name, std::optional<TgUser>* out) {
  if (v.is_null()) return {};
  TgUser user;
  RecordDecoder d(name);
  d.field("id", &user.ID).field("username", &user.Username);
  Status s = v.is_object() ? d.decode(v) : fail(unmarshalTypeError(v, name, "user"));
  *out = std::move(user);
  return s;
}

Status decodeMessage(const Json& v, const std::string& name, std::optional<TgMessage>* out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return fail(unmarshalTypeError(v, name, "message"));
  TgMessage m;
  RecordDecoder d(name);
  d.field("text", &m.Text)
      .field("from",
             [&m](const Json& f, const std::string& n) { return decodeInto(f, n, &m.From); })
      .field("chat", [&m](const Json& c, const std::string& n) -> Status {
        if (!c.is_object() && !c.is_null()) return fail(unmarshalTypeError(c, n, "chat"));
        RecordDecoder cd(n);
        cd.field("id", &m.Chat.ID).field("type", &m.Chat.Type);
        return cd.decode(c);
      });
  Status s = d.decode(v);
  *out = std::move(m);
  return s;
}

// A getUpdates that says the bot token is wrong: 401 (unknown token) or 404
// (a token Telegram cannot even parse), as the envelope's error_code or as the
// status of a reply that is not a successful envelope. Polling on would only
// hide a misconfiguration from the service manager.
std::optional<Error> tokenRefused(const BotApi::Exchange& x) {
  auto refusal = [](int64_t code) { return code == 401 || code == 404; };
  if (x.envelope && x.envelope->OK) return std::nullopt;
  std::string why;
  if (x.envelope && refusal(x.envelope->ErrorCode)) {
    why = fmt::format("{} {}", x.envelope->ErrorCode, x.envelope->Description);
  } else if (refusal(x.status)) {
    why = fmt::format("HTTP status {}", x.status);
  } else {
    return std::nullopt;
  }
  return Error::format(
      "telegram: the Bot API refused the bot token (getUpdates: {}); check telegram.bot_token or "
      "ZELKO_TELEGRAM_BOT_TOKEN",
      trimSpace(why));
}

}  // namespace

Result<std::vector<DecodedUpdate>> decodeUpdates(const Json& result) {
  std::vector<DecodedUpdate> updates;
  if (result.is_null()) return updates;
  if (!result.is_array()) return fail(unmarshalTypeError(result, "result", "[]update"));
  updates.reserve(result.size());
  for (size_t i = 0; i < result.size(); ++i) {
    const Json& v = result[i];
    const std::string name = fmt::format("result[{}]", i);
    if (!v.is_object()) {
      updates.push_back({std::nullopt, fail(unmarshalTypeError(v, name, "update"))});
      continue;
    }
    // The id on its own first, so that an update whose other fields are
    // wrong can still be moved past.
    std::optional<int64_t> id;
    int64_t read_id = 0;
    if (RecordDecoder(name).field("update_id", &read_id).decode(v)) id = read_id;
    TgUpdate u;
    RecordDecoder d(name);
    d.field("update_id", &u.UpdateID)
        .field("message", [&u](const Json& m, const std::string& n) {
          return decodeMessage(m, n, &u.Message);
        });
    if (Status s = d.decode(v); !s) {
      updates.push_back({id, fail(s.error())});
    } else {
      updates.push_back({id, std::move(u)});
    }
  }
  return updates;
}

int64_t offsetAfter(int64_t id) { return id < std::numeric_limits<int64_t>::max() ? id + 1 : id; }

nanoseconds randDuration(nanoseconds n) {
  if (n.count() <= 0) return nanoseconds::zero();
  auto r = randomBelow(static_cast<uint64_t>(n.count()));
  if (!r) return n / 2;
  return nanoseconds(static_cast<int64_t>(*r));
}

Telegram::Telegram(config::TelegramConfig cfg, kernel::TurnHandler& kernel, std::string data_dir,
                   TelegramOptions options, const Clock& clock)
    : cfg_(std::move(cfg)),
      kernel_(kernel),
      data_dir_(std::move(data_dir)),
      options_(std::move(options)),
      clock_(clock),
      api_(cfg_.BotToken, options_.api_base, HttpClient::New(kBotApiHttpOptions), clock),
      approvals_(api_, options_.approval_timeout, options_.prompt_timeout) {}

Telegram::~Telegram() = default;

std::unique_ptr<Telegram> Telegram::New(config::TelegramConfig cfg, kernel::TurnHandler& kernel,
                                      std::string data_dir, TelegramOptions options,
                                      const Clock& clock) {
  return std::unique_ptr<Telegram>(
      new Telegram(std::move(cfg), kernel, std::move(data_dir), std::move(options), clock));
}

Status Telegram::Run(const Context& ctx) {
  if (cfg_.AllowedChatIDs.empty()) {
    return failf(
        "telegram: allowed_chat_ids is empty — refusing to start an open bot (add your chat ID "
        "to config)");
  }
  if (cfg_.BotToken.empty()) {
    return failf(
        "telegram: bot_token is empty — refusing to start (set telegram.bot_token or "
        "ZELKO_TELEGRAM_BOT_TOKEN)");
  }
  if (Status ready = api_.ready(); !ready) return fail(Error::wrap(ready.error(), "telegram"));
  auto spool = Spool::New(data_dir_);
  if (!spool) return fail(Error::wrap(api_.redactErr(spool.error()), "telegram: open spool"));
  spool_ = std::move(*spool);

  Status polled;
  {
    // Approvals wait on the worker's context: a refused token ends the run
    // without a signal, and must not leave a question waiting its full time.
    Context worker_ctx = ctx.withCancel();
    std::jthread worker([this, worker_ctx] { drain(worker_ctx); });
    // However the poll loop ends, the worker is stopped and joined here; it
    // finishes the message in hand first.
    struct StopWorker {
      Context& ctx;
      std::jthread& thread;
      ~StopWorker() {
        ctx.cancel();
        if (thread.joinable()) thread.join();
      }
    } stop{worker_ctx, worker};

    logf("telegram: long-polling started (allowlist: {} chats, {} users)",
         cfg_.AllowedChatIDs.size(), cfg_.AllowedUserIDs.size());
    polled = pollLoop(ctx, offsetAfter(spool_->lastSpooled()));
  }
  if (Status closed = spool_->close(); !closed) {
    logf("telegram: close spool: {}", closed.error().message());
  }
  if (!polled) return polled;
  auto err = ctx.err();
  return fail(err ? *err : canceledError());
}

Status Telegram::pollLoop(const Context& ctx, int64_t offset) {
  nanoseconds base = kFirstBackoff;
  // Waits the current back-off; false when the wait was cut short by the stop.
  auto backOff = [&](const Error* poll_error) {
    const nanoseconds delay = std::min<nanoseconds>(base + randDuration(base / 2), kMaxBackoff);
    if (poll_error != nullptr) {
      logf("telegram: poll error ({}); retrying in {}", poll_error->message(),
           formatDuration(delay));
    }
    if (!clock_.sleep(ctx, delay)) return false;
    if (base < kMaxBackoff) base *= 2;
    return true;
  };
  const FormParams fixed = {{"timeout", {std::to_string(options_.poll_timeout_seconds)}},
                            {"allowed_updates", {R"(["message"])"}}};
  while (!ctx.cancelled()) {
    FormParams params = fixed;
    params["offset"] = {std::to_string(offset)};
    BotApi::Exchange x = api_.exchange(ctx, "getUpdates", params);
    if (std::optional<Error> refused = tokenRefused(x); refused && !ctx.cancelled()) {
      return fail(api_.redactErr(*refused));
    }
    auto reply = api_.accepted("getUpdates", std::move(x));
    if (options_.polled) options_.polled(reply.has_value());
    if (!reply) {
      if (ctx.cancelled() || !backOff(&reply.error())) return {};
      continue;
    }
    if (handleBatch(reply->Result, offset) == Next::kPoll) {
      base = kFirstBackoff;
    } else if (!backOff(nullptr)) {
      return {};
    }
  }
  return {};
}

Telegram::Next Telegram::handleBatch(const Json& result, int64_t& offset) {
  auto updates = decodeUpdates(result);
  if (!updates) {
    logf("telegram: bad updates payload: {}", api_.redact(updates.error().message()));
    return Next::kBackOff;  // the same offset brings the same payload: wait, do not spin
  }
  if (updates->empty()) return Next::kPoll;
  const int64_t before = offset;
  std::optional<int64_t> lowest, highest;
  for (const DecodedUpdate& d : *updates) {
    if (!d.id) continue;
    lowest = std::min(lowest.value_or(*d.id), *d.id);
    highest = std::max(highest.value_or(*d.id), *d.id);
  }
  // Ids all below where the bot stands: Telegram has started them over (it
  // does after a quiet week). Without a fresh start every new message would
  // look like one already spooled and be dropped.
  if (highest && *highest < offset) {
    const int64_t last = *lowest > std::numeric_limits<int64_t>::min() ? *lowest - 1 : *lowest;
    // Messages still spooled under the old ids go first; poll again later.
    if (!spool_->rewind(last)) return Next::kBackOff;
    logf("telegram: update ids went back (expected {} or above, got {}); starting over from {}",
         offset, *lowest, *lowest);
    offset = *lowest;
  }
  // The messages of the whole answer are spooled together, with one flush,
  // before the next poll's offset acknowledges any of them.
  std::vector<SpoolItem> batch;
  for (size_t i = 0; i < updates->size(); ++i) {
    const DecodedUpdate& d = (*updates)[i];
    if (!d.update) {
      logUnreadable(result[i], d);
      if (d.id) offset = std::max(offset, offsetAfter(*d.id));
      continue;
    }
    if (!handleUpdate(*d.update, offset, batch)) return Next::kBackOff;
  }
  if (!spoolBatch(batch, offset)) return Next::kBackOff;
  // Nothing moved: the server sends what the bot cannot acknowledge (an
  // update without a readable id, or at the largest id). Asking again at
  // once would spin.
  return offset == before ? Next::kBackOff : Next::kPoll;
}

// Once per update: an update with an id is moved past, and one without is
// remembered, so that a server that keeps sending it does not fill the log.
void Telegram::logUnreadable(const Json& raw, const DecodedUpdate& d) {
  const std::string why = api_.redact(d.update.error().message());
  if (d.id) {
    logf("telegram: skipped update {} that could not be read: {}", *d.id, why);
    return;
  }
  std::string seen = raw.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (seen == last_unreadable_) return;
  last_unreadable_ = std::move(seen);
  logf("telegram: skipped an update that could not be read: {}", why);
}

bool Telegram::handleUpdate(const TgUpdate& u, int64_t& offset, std::vector<SpoolItem>& batch) {
  offset = std::max(offset, offsetAfter(u.UpdateID));
  if (!u.Message || u.Message->Text.empty()) return true;
  const TgMessage& m = *u.Message;
  const int64_t chat = m.Chat.ID;
  if (!contains(cfg_.AllowedChatIDs, chat)) {
    logf("telegram: ignored message from non-allowlisted chat {}", chat);
    return true;
  }
  const int64_t sender = m.From ? m.From->ID : 0;
  if (!cfg_.AllowedUserIDs.empty()) {
    if (!contains(cfg_.AllowedUserIDs, sender)) {
      logf("telegram: ignored message from non-allowlisted sender {} in chat {}", sender, chat);
      return true;
    }
  } else if (!m.Chat.Type.empty() && m.Chat.Type != "private") {
    logf(
        "telegram: REFUSING {} chat {} — allowlisting a group would make every member an "
        "operator and approver; set telegram.allowed_user_ids",
        m.Chat.Type, chat);
    return true;
  }
  const std::string_view text = trimSpace(m.Text);
  if (text.empty()) return true;
  // While a question waits, the messages before this one are spooled first:
  // should that fail, an answer taken now would come again with them once
  // its question is gone, and be taken for a message.
  if (approvals_.waiting() && !spoolBatch(batch, offset)) return false;
  if (approvals_.answerApproval(chat, text)) return true;
  // A token pasted into the chat by mistake is not kept in the spool, the
  // session log or the provider's prompt.
  batch.push_back({u.UpdateID, chat, api_.redact(text)});
  return true;
}

bool Telegram::spoolBatch(std::vector<SpoolItem>& batch, int64_t& offset) {
  if (batch.empty()) return true;
  if (Status s = spool_->appendBatch(batch); !s) {
    logf("telegram: spool append failed ({}); will retry", s.error().message());
    offset = batch.front().UpdateID;
    batch.clear();
    return false;
  }
  batch.clear();
  return true;
}

void Telegram::drain(const Context& ctx) {
  while (!ctx.cancelled()) {
    for (const SpoolItem& item : spool_->pending()) {
      if (ctx.cancelled()) return;
      if (!handleSpooled(ctx, item.ChatID, item.Text)) return;  // stays pending for the restart
      spool_->commit();
    }
    spool_->waitNotify(ctx, options_.worker_wake);
  }
}

// False when the stop cut the turn short; true when the message is done with
// (answered, or dropped after an unexpected failure, which a retry would only
// repeat).
bool Telegram::handleSpooled(const Context& ctx, int64_t chat_id, const std::string& text) {
  try {
    return handle(ctx, chat_id, text);
  } catch (const std::exception& e) {
    logf("telegram: handler panic for chat {}: {}", chat_id, api_.redact(e.what()));
  } catch (...) {
    logf("telegram: handler panic for chat {}: unknown exception", chat_id);
  }
  return true;
}

bool Telegram::handle(const Context& ctx, int64_t chat_id, const std::string& text) {
  const std::string session = "telegram:" + std::to_string(chat_id);
  ChatApprover approver(approvals_, ctx, chat_id);
  kernel::TurnOutcome turn = [&] {
    // "typing…" for as long as the turn runs, and not a moment longer.
    ChatTyping typing(api_, ctx, chat_id, typing_failure_logged_, options_.typing_interval);
    return kernel_.HandleWithApprover(ctx, session, text, &approver);
  }();
  const nanoseconds grace = options_.stop_reply_timeout;
  if (turn.reply) {
    const bool blank = trimSpace(*turn.reply).empty();
    (void)api_.send(ctx, chat_id, blank ? "[no reply]" : *turn.reply, grace);
    return true;
  }
  const std::string error = api_.redact(turn.reply.error().message());
  if (!ctx.cancelled()) {
    logf("telegram: turn for chat {} failed: {}", chat_id, error);
    (void)api_.send(ctx, chat_id, "error: " + error, grace);
    return true;
  }
  // Cut short by the stop. Handled again after the restart, the message
  // would repeat whatever its tools did; so it is handled again only when
  // none ran, and otherwise closed here, telling the operator it will not
  // be answered.
  if (!turn.tool_started) {
    logf(
        "telegram: turn for chat {} was cut short by the stop ({}); it is handled again after "
        "the restart",
        chat_id, error);
    return false;
  }
  logf(
      "telegram: turn for chat {} was cut short by the stop after a tool ran ({}); it is not "
      "handled again",
      chat_id, error);
  (void)api_.send(ctx, chat_id, kernel::incompleteTurnText(error), grace);
  return true;
}

}  // namespace zelko::channel

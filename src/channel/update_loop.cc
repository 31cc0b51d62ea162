// The Telegram update loop. The poller admits a message only from an
// allowlisted chat (and sender), turns approval answers into decisions, and
// makes every other message durable in the spool before the next poll's
// offset lets Telegram forget it. One worker takes spooled messages in order,
// runs a kernel turn for each and commits it once its reply is out.
//
// Stopping: a turn that completes is answered (under a short fresh limit if
// the run is stopping) and committed; a turn the stop cut short is left in
// the spool and handled again after the restart, so no message in hand is
// lost.

#include <algorithm>
#include <exception>
#include <thread>

#include "base/logger.h"
#include "base/text.h"
#include "base/unicode.h"
#include "channel/spool.h"
#include "channel/telegram.h"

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

}  // namespace

Result<std::vector<TgUpdate>> decodeUpdates(const Json& result) {
  std::vector<TgUpdate> updates;
  if (result.is_null()) return updates;
  if (!result.is_array()) return fail(unmarshalTypeError(result, "result", "[]update"));
  for (size_t i = 0; i < result.size(); ++i) {
    const Json& v = result[i];
    const std::string name = fmt::format("result[{}]", i);
    if (!v.is_object()) return fail(unmarshalTypeError(v, name, "update"));
    TgUpdate u;
    RecordDecoder d(name);
    d.field("update_id", &u.UpdateID)
        .field("message", [&u](const Json& m, const std::string& n) {
          return decodeMessage(m, n, &u.Message);
        });
    ZELKO_RETURN_IF_ERROR(d.decode(v));
    updates.push_back(std::move(u));
  }
  return updates;
}

Status Telegram::Run(const Context& ctx) {
  if (cfg_.AllowedChatIDs.empty()) {
    return failf(
        "telegram: allowed_chat_ids is empty — refusing to start an open bot (add your chat ID "
        "to config)");
  }
  if (token_.empty()) {
    return failf(
        "telegram: bot_token is empty — refusing to start (set telegram.bot_token or "
        "ZELKO_TELEGRAM_BOT_TOKEN)");
  }
  if (!base_) return fail(Error::wrap(base_.error(), "telegram"));
  auto spool = openSpool(data_dir_);
  if (!spool) return fail(Error::wrap(redactErr(spool.error()), "telegram: open spool"));
  spool_ = std::move(*spool);
  run_ctx_ = ctx;

  {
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
    pollLoop(ctx, spool_->lastSpooled() + 1);
  }
  if (Status closed = spool_->close(); !closed) {
    logf("telegram: close spool: {}", closed.error().message());
  }
  auto err = ctx.err();
  return fail(err ? *err : canceledError());
}

void Telegram::pollLoop(const Context& ctx, int64_t offset) {
  nanoseconds base = kFirstBackoff;
  // Waits the current back-off; false when the wait was cut short by the stop.
  auto backOff = [&](bool log_poll_error, const Error* err) {
    const nanoseconds delay = std::min<nanoseconds>(base + randDuration(base / 2), kMaxBackoff);
    if (log_poll_error) {
      logf("telegram: poll error ({}); retrying in {}", err->message(), formatDuration(delay));
    }
    if (!wait(ctx, delay)) return false;
    if (base < kMaxBackoff) base *= 2;
    return true;
  };
  const FormParams fixed = {{"timeout", {std::to_string(options_.poll_timeout_seconds)}},
                            {"allowed_updates", {R"(["message"])"}}};
  while (!ctx.cancelled()) {
    FormParams params = fixed;
    params["offset"] = {std::to_string(offset)};
    auto reply = api(ctx, "getUpdates", params);
    if (!reply) {
      if (ctx.cancelled() || !backOff(true, &reply.error())) return;
      continue;
    }
    auto updates = decodeUpdates(reply->Result);
    if (!updates) {
      logf("telegram: bad updates payload: {}", redact(updates.error().message()));
      // The same offset brings the same payload: wait instead of spinning.
      if (!backOff(false, nullptr)) return;
      continue;
    }
    bool whole_batch = true;
    for (const TgUpdate& u : *updates) {
      if (!handleUpdate(u, offset)) {
        whole_batch = false;
        break;
      }
    }
    if (whole_batch) {
      base = kFirstBackoff;
    } else if (!backOff(false, nullptr)) {
      return;
    }
  }
}

// One update; false when it could not be spooled (the offset then points at
// it again, so Telegram keeps it and every later one).
bool Telegram::handleUpdate(const TgUpdate& u, int64_t& offset) {
  offset = std::max(offset, u.UpdateID + 1);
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
  if (answerApproval(chat, text)) return true;
  // A token pasted into the chat by mistake is not kept in the spool, the
  // session log or the provider's prompt.
  if (Status s = spool_->append(u.UpdateID, chat, redact(text)); !s) {
    logf("telegram: spool append failed ({}); will retry", s.error().message());
    offset = u.UpdateID;
    return false;
  }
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
    logf("telegram: handler panic for chat {}: {}", chat_id, redact(e.what()));
  } catch (...) {
    logf("telegram: handler panic for chat {}: unknown exception", chat_id);
  }
  return true;
}

bool Telegram::handle(const Context& ctx, int64_t chat_id, const std::string& text) {
  const std::string session = "telegram:" + std::to_string(chat_id);
  ChatApprover approver(*this, chat_id);
  auto reply = kernel_.HandleWithApprover(ctx, session, text, &approver);
  if (!reply && ctx.cancelled()) return false;
  const nanoseconds grace = options_.stop_reply_timeout;
  if (!reply) {
    (void)send(ctx, chat_id, "error: " + redact(reply.error().message()), grace);
  } else if (trimSpace(*reply).empty()) {
    (void)send(ctx, chat_id, "[no reply]", grace);
  } else {
    (void)send(ctx, chat_id, *reply, grace);
  }
  return true;
}

}  // namespace zelko::channel

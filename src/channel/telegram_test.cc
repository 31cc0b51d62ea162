// The bot end to end against a loopback Bot API, with a fake agent: what is
// admitted, what is acknowledged, what is answered, and what survives a stop.

#include <algorithm>
#include <filesystem>
#include <future>
#include <limits>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "channel/spool.h"
#include "channel/telegram.h"
#include "testing/capture_stderr.h"
#include "testing/fake_bot_api.h"
#include "testing/fake_clock.h"
#include "testing/fake_turn_handler.h"
#include "testing/loopback_server.h"
#include "testing/temp_dir.h"

namespace zelko::channel {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Reply = testing::FakeBotApi::Reply;

constexpr char kToken[] = "987654:ZZyy-XXww_VV";

// Waits for a state that no event announces (a file emptied by the worker),
// looking every millisecond until the deadline.
template <typename Pred>
bool eventually(Pred pred, seconds within = seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// Cancels a run's context when it goes out of scope, so that a failed
// assertion never leaves a bot running (and its future waiting) forever.
struct CancelOnExit {
  const Context& ctx;
  ~CancelOnExit() { ctx.cancel(); }
};

std::vector<int64_t> offsets(const std::vector<testing::FakeBotApi::Request>& polls) {
  std::vector<int64_t> out;
  for (const auto& p : polls) out.push_back(std::stoll(p.param("offset")));
  return out;
}

class UpdateLoopTest : public ::testing::Test {
 protected:
  UpdateLoopTest() : api_(kToken) {
    // Back-off waits are recorded and kept short, so a test sees the schedule
    // without sitting through it.
    clock_.setPace(milliseconds(2));
    cfg_.Enabled = true;
    cfg_.BotToken = kToken;
    cfg_.AllowedChatIDs = {7, -100};
  }
  ~UpdateLoopTest() override { stop(); }

  TelegramOptions options() {
    TelegramOptions o;
    o.api_base = api_.url();
    o.worker_wake = milliseconds(50);
    o.approval_timeout = std::chrono::hours(1);
    return o;
  }

  // A fake agent that lives as long as the fixture, so a bot still running
  // when a test body ends never calls a destroyed one.
  testing::FakeTurnHandler& handler(testing::FakeTurnHandler::Fn fn = nullptr) {
    handlers_.push_back(fn ? std::make_unique<testing::FakeTurnHandler>(std::move(fn))
                           : std::make_unique<testing::FakeTurnHandler>());
    return *handlers_.back();
  }

  // Starts the bot on its own thread.
  void start(testing::FakeTurnHandler& handler, TelegramOptions o) {
    ctx_ = Context();
    bot_ = Telegram::New(cfg_, handler, dir_.path(), std::move(o), clock_);
    result_ = std::async(std::launch::async, [this] { return bot_->Run(ctx_); });
  }
  void start(testing::FakeTurnHandler& handler) { start(handler, options()); }

  // Cancels the run (as SIGTERM does) and returns what Run returned.
  Status stop() {
    if (!result_.valid()) return {};
    ctx_.cancel();
    return result_.get();
  }

  std::vector<nanoseconds> waits() const { return clock_.sleeps(); }
  std::vector<SpoolItem> spooled() {
    auto s = Spool::New(dir_.path());
    return s ? (*s)->pending() : std::vector<SpoolItem>{};
  }

  testing::TempDir dir_;
  testing::FakeClock clock_;
  std::vector<std::unique_ptr<testing::FakeTurnHandler>> handlers_;
  testing::FakeBotApi api_;
  config::TelegramConfig cfg_;
  Context ctx_;
  std::unique_ptr<Telegram> bot_;
  std::future<Status> result_;
};

TEST_F(UpdateLoopTest, RefusesToStartWithoutAChatAllowlistOrATokenAndSendsNothing) {
  struct Case {
    std::vector<int64_t> chats;
    std::string token;
    std::string want;
  };
  const Case kCases[] = {
      {{}, kToken,
       "telegram: allowed_chat_ids is empty — refusing to start an open bot (add your chat ID to "
       "config)"},
      {{7}, "",
       "telegram: bot_token is empty — refusing to start (set telegram.bot_token or "
       "ZELKO_TELEGRAM_BOT_TOKEN)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    cfg_.AllowedChatIDs = c.chats;
    cfg_.BotToken = c.token;
    auto bot = Telegram::New(cfg_, handler(), dir_.path(), options(), clock_);
    Status s = bot->Run(Context());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want);
  }
  EXPECT_THAT(api_.requests(), IsEmpty());
  EXPECT_FALSE(pathExists(dir_.file("telegram-spool.jsonl")));
}

TEST_F(UpdateLoopTest, ReportsASpoolThatCannotBeOpened) {
  dir_.write("data", "a file where the data directory should be");
  auto bot = Telegram::New(cfg_, handler(), dir_.file("data"), options(), clock_);
  Status s = bot->Run(Context());
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), ::testing::StartsWith("telegram: open spool: "));
  EXPECT_THAT(api_.requests(), IsEmpty());
}

TEST_F(UpdateLoopTest, LongPollsFromTheUpdateAfterTheLastSpooledOneAndStopsCleanly) {
  testing::CaptureStderr log;
  auto& h = handler();
  start(h);
  ASSERT_TRUE(api_.waitForPolls(1));
  auto poll = api_.requests("getUpdates")[0];
  EXPECT_EQ(poll.content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(poll.body, "allowed_updates=%5B%22message%22%5D&offset=1&timeout=50");
  Status s = stop();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(ErrorKind::kCanceled));
  EXPECT_THAT(log.text(), HasSubstr("telegram: long-polling started (allowlist: 2 chats, 0 users)\n"));
}

TEST_F(UpdateLoopTest, AnswersEachMessageInItsChatAndAcknowledgesIt) {
  auto& h = handler();
  start(h);
  api_.addMessage(10, 7, "  hello  \n");
  api_.addMessage(11, -100, "from the group", 0, "");
  ASSERT_TRUE(api_.waitForSent(2));
  auto calls = h.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].session, "telegram:7");
  EXPECT_EQ(calls[0].text, "hello");
  EXPECT_TRUE(calls[0].with_approver);
  EXPECT_EQ(calls[1].session, "telegram:-100");
  auto sent = api_.sent();
  EXPECT_EQ(sent[0].chat_id, 7);
  EXPECT_EQ(sent[0].text, "echo: hello");
  EXPECT_EQ(sent[1].chat_id, -100);
  // The next poll confirms both updates.
  ASSERT_TRUE(eventually([&] { return offsets(api_.requests("getUpdates")).back() == 12; }));
  // Everything is handled, so the spool file is emptied.
  ASSERT_TRUE(eventually([&] {
    return dir_.read("telegram-spool.meta") == R"({"last_spooled":11,"processed":0})" &&
           dir_.read("telegram-spool.jsonl").empty();
  }));
}

// 100 comes from a chat that is not allowed, 101 answers the approval the
// worker is waiting for, 102 is an ordinary message: all three are
// acknowledged, only 102 reaches the agent.
TEST_F(UpdateLoopTest, AnApprovalIsAnsweredWhileTheWorkerWaits) {
  std::promise<bool> decision;
  auto& h = handler([&](const Context&, std::string_view, std::string_view text,
                                       policy::Approver* approver) -> Result<std::string> {
    if (text == "run it") {
      bool ok = approver->Approve("exec", "ls -la").approved();
      decision.set_value(ok);
      return ok ? "ran" : "denied";
    }
    return "echo: " + std::string(text);
  });
  start(h);
  api_.addMessage(99, 7, "run it");
  ASSERT_TRUE(api_.waitForSent(1));
  std::smatch m;
  const std::string prompt = api_.sent()[0].text;
  ASSERT_TRUE(std::regex_search(prompt, m, std::regex("yes ([0-9a-f]{8})"))) << prompt;
  const std::string code = m[1];

  api_.addMessage(100, 555, "yes " + code);
  api_.addMessage(101, 7, "yes " + code);
  api_.addMessage(102, 7, "next");
  ASSERT_TRUE(api_.waitForSent(3));
  EXPECT_TRUE(decision.get_future().get());
  EXPECT_THAT(h.texts(), ElementsAre("run it", "next"));
  EXPECT_EQ(api_.sent()[1].text, "ran");
  EXPECT_EQ(api_.sent()[2].text, "echo: next");
  ASSERT_TRUE(eventually([&] { return offsets(api_.requests("getUpdates")).back() == 103; }));
}

// The prompt says "anything else denies": another message from the chat
// ends the question at once as the operator's refusal, and then reaches the
// agent as an ordinary message.
TEST_F(UpdateLoopTest, AnotherMessageFromTheChatDeniesAWaitingApprovalAndIsThenHandled) {
  std::promise<policy::Verdict> decision;
  auto& h = handler([&](const Context&, std::string_view, std::string_view text,
                        policy::Approver* approver) -> Result<std::string> {
    if (text == "run it") {
      policy::Verdict v = approver->Approve("exec", "ls");
      decision.set_value(v);
      return v.approved() ? "ran" : "not run";
    }
    return "echo: " + std::string(text);
  });
  auto o = options();
  o.approval_timeout = seconds(20);  // far longer than the denial takes
  start(h, o);
  api_.addMessage(1, 7, "run it");
  ASSERT_TRUE(api_.waitForSent(1));
  ASSERT_THAT(api_.sent()[0].text, HasSubstr("approval needed"));
  api_.addMessage(2, 7, "never mind, what time is it?");
  EXPECT_EQ(decision.get_future().get(), policy::Verdict(policy::Answer::kDenied));
  ASSERT_TRUE(api_.waitForSent(3));
  EXPECT_THAT(h.texts(), ElementsAre("run it", "never mind, what time is it?"));
  EXPECT_EQ(api_.sent()[1].text, "not run");
  EXPECT_EQ(api_.sent()[2].text, "echo: never mind, what time is it?");
}

TEST_F(UpdateLoopTest, AnAnswerFromAnotherChatIsAnOrdinaryMessage) {
  std::promise<bool> decision;
  auto& h = handler([&](const Context&, std::string_view, std::string_view text,
                        policy::Approver* approver) -> Result<std::string> {
    if (text == "run it") decision.set_value(approver->Approve("exec", "ls").approved());
    return "done: " + std::string(text);
  });
  auto o = options();
  o.approval_timeout = milliseconds(300);
  start(h, o);
  api_.addMessage(1, 7, "run it");
  ASSERT_TRUE(api_.waitForSent(1));
  std::smatch m;
  const std::string prompt = api_.sent()[0].text;
  ASSERT_TRUE(std::regex_search(prompt, m, std::regex("yes ([0-9a-f]{8})")));
  const std::string answer = "yes " + std::string(m[1]);
  api_.addMessage(2, -100, answer, 0, "");
  EXPECT_FALSE(decision.get_future().get());  // expired: the other chat cannot approve
  ASSERT_TRUE(h.waitForCalls(2));
  EXPECT_EQ(h.calls()[1].text, answer);
  EXPECT_EQ(h.calls()[1].session, "telegram:-100");
}

struct AdmissionCase {
  std::string name;
  int64_t chat;
  std::string type;
  int64_t from;
  std::string text;
  bool admitted;
  std::string log;  // expected log line, if any
};

TEST_F(UpdateLoopTest, AdmitsOnlyAllowlistedChatsAndPrivateChatsWithoutAUserList) {
  const AdmissionCase kCases[] = {
      {"a private chat on the list", 7, "private", 5, "a", true, ""},
      {"a chat without a type", -100, "", 0, "b", true, ""},
      {"a chat not on the list", 555, "private", 5, "c", false,
       "telegram: ignored message from non-allowlisted chat 555"},
      {"a group without a user list", -100, "group", 5, "d", false,
       "telegram: REFUSING group chat -100 — allowlisting a group would make every member an "
       "operator and approver; set telegram.allowed_user_ids"},
      {"a supergroup without a user list", -100, "supergroup", 5, "e", false,
       "telegram: REFUSING supergroup chat -100"},
      {"white space only", 7, "private", 5, " \t\n ", false, ""},
      {"no text at all", 7, "private", 5, "", false, ""},
  };
  testing::CaptureStderr log;
  auto& h = handler();
  start(h);
  int64_t id = 1;
  for (const AdmissionCase& c : kCases) api_.addMessage(id++, c.chat, c.text, c.from, c.type);
  api_.addMessage(id, 7, "last");  // handled after every case above was decided
  ASSERT_TRUE(api_.waitForSent(3));
  std::vector<std::string> want;
  for (const AdmissionCase& c : kCases) {
    if (c.admitted) want.push_back(c.text);
  }
  want.push_back("last");
  EXPECT_EQ(h.texts(), want);
  for (const AdmissionCase& c : kCases) {
    if (!c.log.empty()) {
      EXPECT_THAT(log.text(), HasSubstr(c.log)) << c.name;
    }
  }
}

TEST_F(UpdateLoopTest, WithAUserListOnlyListedSendersAreAdmittedEvenInGroups) {
  cfg_.AllowedUserIDs = {9};
  const AdmissionCase kCases[] = {
      {"a listed sender in a group", -100, "group", 9, "a", true, ""},
      {"another sender in the group", -100, "group", 10, "b", false,
       "telegram: ignored message from non-allowlisted sender 10 in chat -100"},
      {"a private chat without a sender", 7, "private", 0, "c", false,
       "telegram: ignored message from non-allowlisted sender 0 in chat 7"},
      {"a listed sender in a chat not on the list", 555, "private", 9, "d", false,
       "telegram: ignored message from non-allowlisted chat 555"},
  };
  testing::CaptureStderr log;
  auto& h = handler();
  start(h);
  int64_t id = 1;
  for (const AdmissionCase& c : kCases) api_.addMessage(id++, c.chat, c.text, c.from, c.type);
  api_.addMessage(id, 7, "last", 9);
  ASSERT_TRUE(api_.waitForSent(2));
  EXPECT_THAT(h.texts(), ElementsAre("a", "last"));
  for (const AdmissionCase& c : kCases) {
    if (!c.log.empty()) {
      EXPECT_THAT(log.text(), HasSubstr(c.log)) << c.name;
    }
  }
  EXPECT_THAT(log.text(), HasSubstr("(allowlist: 2 chats, 1 users)"));
}

TEST_F(UpdateLoopTest, SendsPlaceholdersForEmptyRepliesAndRedactedErrors) {
  auto& h = handler([](const Context&, std::string_view, std::string_view text,
                                      policy::Approver*) -> Result<std::string> {
    if (text == "empty") return "\n\n";
    return failf("anthropic: 401 for key near {}", kToken);
  });
  start(h);
  api_.addMessage(1, 7, "empty");
  api_.addMessage(2, 7, "fail");
  ASSERT_TRUE(api_.waitForSent(2));
  EXPECT_EQ(api_.sent()[0].text, "[no reply]");
  EXPECT_EQ(api_.sent()[1].text, "error: anthropic: 401 for key near <bot-token-redacted>");
}

TEST_F(UpdateLoopTest, ATurnThatFailsIsLoggedWithItsChatAndTheRedactedError) {
  testing::CaptureStderr log;
  auto& h = handler([](const Context&, std::string_view, std::string_view,
                       policy::Approver*) -> Result<std::string> {
    return failf("anthropic: 401 for key near {}", kToken);
  });
  start(h);
  api_.addMessage(1, -100, "fail", 0, "");
  ASSERT_TRUE(api_.waitForSent(1));
  stop();
  EXPECT_THAT(log.text(), HasSubstr("telegram: turn for chat -100 failed: anthropic: 401 for key "
                                    "near <bot-token-redacted>\n"));
  EXPECT_THAT(log.text(), Not(HasSubstr("987654")));
}

// 401 (an unknown token) and 404 (a token Telegram cannot parse) end the run
// with an error naming the cause, after one poll; other failures are
// retried.
TEST_F(UpdateLoopTest, AGetUpdatesThatRefusesTheTokenEndsTheRun) {
  struct Case {
    std::string name;
    Reply reply;
    std::string want;  // empty: not fatal
  };
  const Case kCases[] = {
      {"401 in the envelope",
       Reply(401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})"),
       "telegram: the Bot API refused the bot token (getUpdates: 401 Unauthorized); check "
       "telegram.bot_token or ZELKO_TELEGRAM_BOT_TOKEN"},
      {"404 in the envelope under HTTP 200",
       Reply(200, R"({"ok":false,"error_code":404,"description":"Not Found"})"),
       "telegram: the Bot API refused the bot token (getUpdates: 404 Not Found); check "
       "telegram.bot_token or ZELKO_TELEGRAM_BOT_TOKEN"},
      {"an HTTP 404 page", Reply(404, "<html>not found</html>"),
       "telegram: the Bot API refused the bot token (getUpdates: HTTP status 404); check "
       "telegram.bot_token or ZELKO_TELEGRAM_BOT_TOKEN"},
      {"an HTTP 401 without a body", Reply(401, ""),
       "telegram: the Bot API refused the bot token (getUpdates: HTTP status 401); check "
       "telegram.bot_token or ZELKO_TELEGRAM_BOT_TOKEN"},
      {"a conflict is not about the token",
       Reply(
           409,
           R"({"ok":false,"error_code":409,"description":"Conflict: terminated by other getUpdates request"})"),
       ""},
      {"a server error is not about the token", Reply(500, "oops"), ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::FakeBotApi api(kToken);
    api.script("getUpdates", {c.reply});
    TelegramOptions o = options();
    o.api_base = api.url();
    testing::TempDir data;
    Context ctx;
    auto bot = Telegram::New(cfg_, handler(), data.path(), o);
    auto run = std::async(std::launch::async, [&] { return bot->Run(ctx); });
    CancelOnExit cancel{ctx};
    if (c.want.empty()) {
      ASSERT_TRUE(api.waitForPolls(2));  // polled again
      ctx.cancel();
      Status s = run.get();
      EXPECT_TRUE(s.error().is(ErrorKind::kCanceled)) << s.error().message();
      continue;
    }
    Status s = run.get();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want);
    EXPECT_FALSE(s.error().is(ErrorKind::kCanceled));
    EXPECT_EQ(api.requests("getUpdates").size(), 1u);
  }
}

TEST_F(UpdateLoopTest, PollFailuresBackOffDoublingWithJitterAndResetAfterASuccess) {
  testing::CaptureStderr log;
  std::vector<Reply> script(12, Reply(500, "oops"));
  script.emplace_back();  // a success (an empty poll, held briefly)
  script.emplace_back(500, "oops");
  api_.script("getUpdates", script);
  api_.setMaxHold(milliseconds(10));
  auto& h = handler();
  start(h);
  ASSERT_TRUE(eventually([&] { return waits().size() >= 13; }));
  stop();
  auto w = waits();
  for (size_t i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    const nanoseconds base = seconds(int64_t{1} << i);
    EXPECT_GE(w[i], std::min<nanoseconds>(base, std::chrono::minutes(5)));
    EXPECT_LT(w[i], std::min<nanoseconds>(base + base / 2, std::chrono::minutes(5) + nanoseconds(1)));
  }
  EXPECT_EQ(w[11], std::chrono::minutes(5));  // the base stays at 512 s; the wait is capped
  EXPECT_GE(w[12], seconds(1));                // after the success: 1 to 1.5 s again
  EXPECT_LT(w[12], milliseconds(1500));
  EXPECT_TRUE(std::regex_search(
      log.text(),
      std::regex(R"(telegram: poll error \(telegram getUpdates: bad response: oops\); retrying in 1(\.\d+)?s\n)")))
      << log.text();
  EXPECT_THAT(log.text(), HasSubstr("; retrying in 5m0s\n"));
}

TEST_F(UpdateLoopTest, AnUndecodablePayloadIsLoggedAndWaitedOutNotSpunOn) {
  testing::CaptureStderr log;
  api_.script("getUpdates", {Reply(200, R"({"ok":true,"result":{"update_id":1}})")});
  auto& h = handler();
  start(h);
  ASSERT_TRUE(api_.waitForPolls(2));
  stop();
  EXPECT_THAT(log.text(), HasSubstr("telegram: bad updates payload: json: cannot unmarshal object "
                                    "into field result of type []update\n"));
  ASSERT_GE(waits().size(), 1u);
  EXPECT_GE(waits()[0], seconds(1));
  EXPECT_THAT(offsets(api_.requests("getUpdates")), ::testing::Each(1));
}

// Each update is read on its own: one the decoder refuses is logged once,
// moved past, and every message around it is still answered.
TEST_F(UpdateLoopTest, AnUpdateThatCannotBeReadIsSkippedAndTheOthersAreAnswered) {
  struct Case {
    std::string name;
    std::string update;  // "%d" stands for its update id
    std::string log;     // "%d" and "%i": its update id and place in the batch
  };
  const Case kCases[] = {
      {"a number for the sender's username",
       R"({"update_id":%d,"message":{"text":"a","from":{"id":5,"username":12},"chat":{"id":7,"type":"private"}}})",
       "telegram: skipped update %d that could not be read: json: cannot unmarshal number 12 "
       "into field result[%i].message.from.username of type string"},
      {"a string for the chat id", R"({"update_id":%d,"message":{"text":"a","chat":{"id":"7"}}})",
       "telegram: skipped update %d that could not be read: json: cannot unmarshal string into "
       "field result[%i].message.chat.id of type int64"},
      {"a number for the text", R"({"update_id":%d,"message":{"text":5,"chat":{"id":7}}})",
       "telegram: skipped update %d that could not be read: json: cannot unmarshal number 5 into "
       "field result[%i].message.text of type string"},
      {"a message that is a list", R"({"update_id":%d,"message":["text"]})",
       "telegram: skipped update %d that could not be read: json: cannot unmarshal array into "
       "field result[%i].message of type message"},
      {"a chat id past 2^63",
       R"({"update_id":%d,"message":{"text":"a","chat":{"id":9223372036854775808}}})",
       "telegram: skipped update %d that could not be read: json: cannot unmarshal number "
       "9223372036854775808 into field result[%i].message.chat.id of type int64"},
      {"a string for the update id", R"({"update_id":"%d","message":{"text":"a","chat":{"id":7}}})",
       "telegram: skipped an update that could not be read: json: cannot unmarshal string into "
       "field result[%i].update_id of type int64"},
      {"an update id past 2^63",
       R"({"update_id":18446744073709551615,"message":{"text":"a","chat":{"id":7}}})",
       "telegram: skipped an update that could not be read: json: cannot unmarshal number "
       "18446744073709551615 into field result[%i].update_id of type int64"},
      {"an update that is not an object", R"("update %d")",
       "telegram: skipped an update that could not be read: json: cannot unmarshal string into "
       "field result[%i] of type update"},
  };
  auto fill = [](std::string text, int64_t id, size_t index) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"%d", std::to_string(id)},
                              {"%i", std::to_string(index)}}) {
      for (size_t pos; (pos = text.find(key)) != std::string::npos;) text.replace(pos, 2, value);
    }
    return text;
  };
  // Each bad update is followed by a good one, all in one batch.
  std::vector<std::string> want_texts, want_logs;
  int64_t id = 1;
  for (const Case& c : kCases) {
    const size_t index = static_cast<size_t>(id - 1);
    api_.addUpdate(nlohmann::json::parse(fill(c.update, id, index)));
    want_logs.push_back(fill(c.log, id, index) + "\n");
    ++id;
    want_texts.push_back("after " + c.name);
    api_.addMessage(id++, 7, want_texts.back());
  }
  testing::CaptureStderr log;
  auto& h = handler();
  start(h);
  ASSERT_TRUE(api_.waitForSent(want_texts.size()));
  EXPECT_EQ(h.texts(), want_texts);
  ASSERT_TRUE(eventually([&] { return offsets(api_.requests("getUpdates")).back() == id; }));
  stop();
  const std::string text = log.text();
  for (const std::string& line : want_logs) {
    SCOPED_TRACE(line);
    size_t count = 0;
    for (size_t pos = 0; (pos = text.find(line, pos)) != std::string::npos; ++pos) ++count;
    EXPECT_EQ(count, 1u) << text;
  }
  EXPECT_THAT(text, Not(HasSubstr("bad updates payload")));
}

// A server that keeps sending an update whose id cannot be read: the bot
// cannot acknowledge it, so it logs it once, waits between polls instead of
// spinning, and answers what comes after.
TEST_F(UpdateLoopTest, AnUnreadableUpdateThatKeepsComingIsLoggedOnceAndWaitedOut) {
  api_.addUpdate(
      nlohmann::json::parse(R"({"update_id":"1","message":{"text":"a","chat":{"id":7}}})"));
  testing::CaptureStderr log;
  auto& h = handler();
  start(h);
  ASSERT_TRUE(api_.waitForPolls(4));
  api_.addMessage(2, 7, "after");
  ASSERT_TRUE(api_.waitForSent(1));
  EXPECT_THAT(h.texts(), ElementsAre("after"));
  stop();
  const std::string text = log.text();
  const std::string line =
      "telegram: skipped an update that could not be read: json: cannot unmarshal string into "
      "field result[0].update_id of type int64\n";
  EXPECT_EQ(text.find(line), text.rfind(line)) << text;
  ASSERT_NE(text.find(line), std::string::npos) << text;
  ASSERT_GE(waits().size(), 2u);
  EXPECT_GE(waits()[0], seconds(1));
}

// Telegram starts its update ids over after a quiet spell, below where the
// bot stands: the new messages are answered, not taken for old ones. Offsets
// never overflow, even at the largest id.
TEST_F(UpdateLoopTest, UpdateIdsThatGoBackStartOverAndOffsetsNeverOverflow) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string name;
    std::string meta;  // the progress record before the start; empty: none
    std::vector<int64_t> ids;
    std::vector<int64_t> want_offsets;  // of the first polls
    std::string want_log;
  };
  const Case kCases[] = {
      {"ids restarted below the last spooled one",
       R"({"last_spooled":1000,"processed":0})",
       {5, 6},
       {1001, 7},
       "telegram: update ids went back (expected 1001 or above, got 5); starting over from 5\n"},
      {"the last spooled id is the largest one",
       R"({"last_spooled":9223372036854775807,"processed":0})",
       {5, 6},
       {kMax, 7},
       "telegram: update ids went back (expected 9223372036854775807 or above, got 5); starting "
       "over from 5\n"},
      {"ids up to the largest one", "", {kMax - 1, kMax}, {1, kMax, kMax}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempDir data;
    if (!c.meta.empty()) data.write("telegram-spool.meta", c.meta);
    testing::FakeBotApi api(kToken);
    if (!c.meta.empty()) api.restartIds();
    std::vector<std::string> want_texts;
    for (int64_t id : c.ids) {
      want_texts.push_back("message " + std::to_string(id));
      api.addMessage(id, 7, want_texts.back());
    }
    TelegramOptions o = options();
    o.api_base = api.url();
    auto& h = handler();
    testing::CaptureStderr log;
    Context ctx;
    auto bot = Telegram::New(cfg_, h, data.path(), o, clock_);
    auto run = std::async(std::launch::async, [&] { return bot->Run(ctx); });
    CancelOnExit cancel{ctx};
    ASSERT_TRUE(api.waitForSent(c.ids.size()));
    ASSERT_TRUE(api.waitForPolls(c.want_offsets.size()));
    ctx.cancel();
    run.get();
    EXPECT_EQ(h.texts(), want_texts);
    std::vector<int64_t> got = offsets(api.requests("getUpdates"));
    ASSERT_GE(got.size(), c.want_offsets.size());
    EXPECT_EQ(std::vector<int64_t>(
                  got.begin(), got.begin() + static_cast<std::ptrdiff_t>(c.want_offsets.size())),
              c.want_offsets);
    EXPECT_THAT(got, ::testing::Each(::testing::Ge(1)));
    if (!c.want_log.empty()) {
      EXPECT_THAT(log.text(), HasSubstr(c.want_log));
    }
    EXPECT_EQ(data.read("telegram-spool.meta"),
              R"({"last_spooled":)" + std::to_string(c.ids.back()) + R"(,"processed":0})");
  }
}

// The new ids are taken up only once the messages spooled under the old
// ones are handled, so the order of the spool stays the order of arrival.
TEST_F(UpdateLoopTest, IdsThatGoBackWaitForTheMessagesStillSpooled) {
  dir_.write("telegram-spool.jsonl", "{\"u\":1000,\"c\":7,\"t\":\"old\"}\n");
  dir_.write("telegram-spool.meta", R"({"last_spooled":1000,"processed":0})");
  api_.restartIds();
  api_.addMessage(5, 7, "new");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto& h = handler([&](const Context&, std::string_view, std::string_view text,
                        policy::Approver*) -> Result<std::string> {
    if (text == "old") released.wait();
    return "echo: " + std::string(text);
  });
  start(h);
  // The batch of new ids is refused while "old" is being handled.
  ASSERT_TRUE(api_.waitForPolls(3));
  EXPECT_THAT(h.texts(), ElementsAre("old"));
  EXPECT_FALSE(waits().empty());
  release.set_value();
  ASSERT_TRUE(api_.waitForSent(2));
  EXPECT_THAT(h.texts(), ElementsAre("old", "new"));
  ASSERT_TRUE(eventually([&] { return offsets(api_.requests("getUpdates")).back() == 6; }));
}

// A spool that cannot take the message: the update is not acknowledged, the
// loop waits its back-off and asks for the same update again until it can.
TEST_F(UpdateLoopTest, AFailedSpoolAppendKeepsTheUpdateAndRetriesIt) {
  testing::CaptureStderr log;
  auto& h = handler();
  start(h);
  // Once the first message is handled the spool is emptied, and with the
  // progress record blocked no new line may be written.
  ASSERT_TRUE(mkdirAll(dir_.file("telegram-spool.meta")));  // the rename over it fails
  api_.addMessage(1, 7, "first");
  ASSERT_TRUE(api_.waitForSent(1));
  ASSERT_TRUE(eventually([&] { return dir_.read("telegram-spool.jsonl").empty(); }));
  api_.addMessage(2, 7, "second");
  ASSERT_TRUE(eventually([&] {
    auto o = offsets(api_.requests("getUpdates"));
    return std::count(o.begin(), o.end(), 2) >= 3;
  }));
  EXPECT_THAT(log.text(), HasSubstr("telegram: spool append failed ("));
  EXPECT_THAT(log.text(), HasSubstr("); will retry\n"));
  EXPECT_THAT(h.texts(), ElementsAre("first"));
  EXPECT_FALSE(waits().empty());

  std::filesystem::remove(dir_.file("telegram-spool.meta"));
  ASSERT_TRUE(api_.waitForSent(2));
  EXPECT_THAT(h.texts(), ElementsAre("first", "second"));
  ASSERT_TRUE(eventually([&] { return offsets(api_.requests("getUpdates")).back() == 3; }));
}

TEST_F(UpdateLoopTest, AStopDuringATurnLeavesItsMessageForTheRestart) {
  std::promise<void> started;
  auto& cut_short = handler([&](const Context& ctx, std::string_view, std::string_view,
                                         policy::Approver*) -> Result<std::string> {
    started.set_value();
    ctx.wait_for(std::chrono::hours(1));
    return fail(*ctx.err());  // the provider call ends with the cancellation
  });
  start(cut_short);
  api_.addMessage(5, 7, "long job");
  started.get_future().wait();
  Status s = stop();
  EXPECT_TRUE(s.error().is(ErrorKind::kCanceled));
  EXPECT_THAT(api_.sent(), IsEmpty());
  EXPECT_THAT(spooled(), ElementsAre(SpoolItem{5, 7, "long job"}));

  auto& after_restart = handler();
  start(after_restart);
  ASSERT_TRUE(api_.waitForSent(1));
  EXPECT_EQ(api_.sent()[0].text, "echo: long job");
  ASSERT_TRUE(api_.waitForPolls(2));
  EXPECT_EQ(offsets(api_.requests("getUpdates")).back(), 6);
}

// Once a tool of the turn has run, handling the message again after the
// restart would run it again: the message is committed instead, and the
// operator gets the turn's closing text within the stop's grace.
TEST_F(UpdateLoopTest, AStopAfterAToolRanClosesTheMessageInsteadOfKeepingIt) {
  std::promise<void> started;
  auto& cut_short = handler([&](const Context& ctx, std::string_view, std::string_view,
                                policy::Approver*) -> kernel::TurnOutcome {
    started.set_value();  // a command has run
    ctx.wait_for(std::chrono::hours(1));
    return {fail(*ctx.err()), /*started=*/true};
  });
  start(cut_short);
  api_.addMessage(5, 7, "long job");
  started.get_future().wait();
  testing::CaptureStderr log;
  Status s = stop();
  EXPECT_TRUE(s.error().is(ErrorKind::kCanceled));
  ASSERT_EQ(api_.sent().size(), 1u);
  EXPECT_EQ(api_.sent()[0].text, "[turn did not complete: context canceled]");
  EXPECT_THAT(spooled(), IsEmpty());
  EXPECT_THAT(log.text(), HasSubstr("telegram: turn for chat 7 was cut short by the stop after a "
                                    "tool ran (context canceled); it is not handled again\n"));

  auto& after_restart = handler();
  start(after_restart);
  api_.addMessage(6, 7, "next");
  ASSERT_TRUE(api_.waitForSent(2));
  EXPECT_THAT(after_restart.texts(), ElementsAre("next"));
}

TEST_F(UpdateLoopTest, ATurnThatFinishesAfterTheStopIsStillAnsweredAndCommitted) {
  std::promise<void> started;
  auto& finishing = handler([&](const Context& ctx, std::string_view, std::string_view,
                                         policy::Approver*) -> Result<std::string> {
    started.set_value();
    ctx.wait_for(std::chrono::hours(1));
    return "finished anyway";
  });
  start(finishing);
  api_.addMessage(5, 7, "job");
  started.get_future().wait();
  stop();
  ASSERT_EQ(api_.sent().size(), 1u);
  EXPECT_EQ(api_.sent()[0].text, "finished anyway");
  EXPECT_THAT(spooled(), IsEmpty());
}

// The stop comes while the reply is on its way to Telegram: the request is
// completed within the grace, not abandoned and sent again, and the message
// is committed.
TEST_F(UpdateLoopTest, AReplyInFlightAtTheStopIsSentOnce) {
  api_.holdSends();
  auto o = options();
  o.stop_reply_timeout = seconds(60);  // far longer than the release takes
  auto& h = handler();
  start(h, o);
  api_.addMessage(5, 7, "job");
  ASSERT_TRUE(api_.waitForRequests("sendMessage", 1));
  ctx_.cancel();  // the stop, while the server holds the reply
  api_.releaseSends();
  Status s = stop();
  EXPECT_TRUE(s.error().is(ErrorKind::kCanceled));
  EXPECT_EQ(api_.requests("sendMessage").size(), 1u);
  ASSERT_EQ(api_.sent().size(), 1u);
  EXPECT_EQ(api_.sent()[0].text, "echo: job");
  EXPECT_THAT(spooled(), IsEmpty());
}

TEST_F(UpdateLoopTest, AStopEndsAnApprovalWaitPromptlyWithADenial) {
  std::promise<policy::Verdict> decision;
  auto& asking = handler([&](const Context& ctx, std::string_view, std::string_view,
                                      policy::Approver* approver) -> Result<std::string> {
    decision.set_value(approver->Approve("exec", "ls"));
    if (auto err = ctx.err()) return fail(*err);  // the next provider call would fail so
    return "not reached";
  });
  start(asking);  // approvals would wait an hour
  api_.addMessage(5, 7, "run ls");
  ASSERT_TRUE(api_.waitForSent(1));
  const auto t0 = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(30));
  EXPECT_EQ(decision.get_future().get(), policy::Verdict(policy::Answer::kCancelled));
  EXPECT_THAT(spooled(), ElementsAre(SpoolItem{5, 7, "run ls"}));
}

TEST_F(UpdateLoopTest, ARestartHandlesSpooledMessagesFirstInOrder) {
  dir_.write("telegram-spool.jsonl",
             "{\"u\":5,\"c\":7,\"t\":\"five\"}\n{\"u\":6,\"c\":-100,\"t\":\"six\"}\n");
  dir_.write("telegram-spool.meta", R"({"last_spooled":6,"processed":0})");
  auto& h = handler();
  start(h);
  ASSERT_TRUE(api_.waitForSent(2));
  EXPECT_THAT(h.texts(), ElementsAre("five", "six"));
  // The worker may answer both before the poller has asked once.
  ASSERT_TRUE(api_.waitForPolls(1));
  EXPECT_EQ(offsets(api_.requests("getUpdates")).front(), 7);
}

TEST_F(UpdateLoopTest, AMessageWhoseHandlingThrowsIsLoggedAndNotHandledAgain) {
  testing::CaptureStderr log;
  auto& throwing = handler([](const Context&, std::string_view, std::string_view text,
                                       policy::Approver*) -> Result<std::string> {
    if (text == "crash") throw std::runtime_error(std::string("boom near ") + kToken);
    return "fine";
  });
  start(throwing);
  api_.addMessage(1, 7, "crash");
  api_.addMessage(2, 7, "after");
  ASSERT_TRUE(api_.waitForSent(1));
  EXPECT_EQ(api_.sent()[0].text, "fine");
  EXPECT_THAT(log.text(),
              HasSubstr("telegram: handler panic for chat 7: boom near <bot-token-redacted>\n"));
  ASSERT_TRUE(eventually([&] { return dir_.read("telegram-spool.jsonl").empty(); }));
  stop();
  EXPECT_THAT(spooled(), IsEmpty());
}

TEST_F(UpdateLoopTest, TheTokenNeverReachesTheLogWhenTheApiIsUnreachable) {
  testing::CaptureStderr log;
  auto o = options();
  o.api_base = "http://127.0.0.1:" + std::to_string(testing::unusedLoopbackPort());
  auto& h = handler();
  start(h, o);
  ASSERT_TRUE(eventually([&] { return waits().size() >= 2; }));
  stop();
  const std::string text = log.text();
  EXPECT_THAT(text, HasSubstr("telegram: poll error (Post \"http://127.0.0.1:"));
  EXPECT_THAT(text, HasSubstr("/bot<bot-token-redacted>/getUpdates\": "));
  EXPECT_THAT(text, Not(HasSubstr("987654")));
}

TEST_F(UpdateLoopTest, ATokenTypedIntoTheChatIsNotKeptInTheSpool) {
  std::string spool_while_handled;
  auto& h = handler([&](const Context&, std::string_view, std::string_view text,
                        policy::Approver*) -> Result<std::string> {
    spool_while_handled = dir_.read("telegram-spool.jsonl");  // the item is still there
    return std::string(text);
  });
  start(h);
  api_.addMessage(1, 7, std::string("my token is ") + kToken);
  ASSERT_TRUE(api_.waitForSent(1));
  stop();
  EXPECT_EQ(h.texts()[0], "my token is <bot-token-redacted>");
  EXPECT_THAT(spool_while_handled, HasSubstr("my token is \\u003cbot-token-redacted\\u003e"));
  EXPECT_THAT(spool_while_handled, Not(HasSubstr("987654")));
}

TEST_F(UpdateLoopTest, TheChatSeesTypingFromTheTurnsStartUntilItEnds) {
  // The turn lasts until three "typing" actions have come: it is sent at
  // once and repeated while the agent works.
  auto& slow = handler([this](const Context&, std::string_view, std::string_view text,
                              policy::Approver*) -> Result<std::string> {
    EXPECT_TRUE(api_.waitForRequests("sendChatAction", 3));
    return "done: " + std::string(text);
  });
  TelegramOptions o = options();
  o.typing_interval = milliseconds(1);
  start(slow, o);
  api_.addMessage(1, 7, "take your time");
  ASSERT_TRUE(api_.waitForSent(1));
  EXPECT_EQ(api_.sent()[0].text, "done: take your time");
  ASSERT_TRUE(stop().error().is(ErrorKind::kCanceled));
  const auto actions = api_.requests("sendChatAction");
  ASSERT_GE(actions.size(), 3u);
  for (const auto& a : actions) {
    EXPECT_EQ(a.param("chat_id"), "7");
    EXPECT_EQ(a.param("action"), "typing");
  }
}

TEST_F(UpdateLoopTest, TypingStopsWithTheTurn) {
  TelegramOptions o = options();
  o.typing_interval = milliseconds(1);
  auto actionsFor = [this](const std::string& chat) {
    const auto all = api_.requests("sendChatAction");
    return std::count_if(all.begin(), all.end(),
                         [&](const auto& r) { return r.param("chat_id") == chat; });
  };
  // Each turn ends once its chat has seen "typing".
  auto& h = handler([&](const Context&, std::string_view session, std::string_view,
                        policy::Approver*) -> Result<std::string> {
    const std::string chat(session.substr(session.find(':') + 1));
    EXPECT_TRUE(eventually([&] { return actionsFor(chat) >= 1; }));
    return "ok";
  });
  start(h, o);
  api_.addMessage(1, 7, "quick");
  ASSERT_TRUE(api_.waitForSent(1));
  const auto after_turn = actionsFor("7");
  EXPECT_GE(after_turn, 1);
  // While another chat's turn runs and is answered, the first chat gets at
  // most the one action that was in flight when its turn ended.
  api_.addMessage(2, -100, "another", 0, "");
  ASSERT_TRUE(api_.waitForSent(2));
  EXPECT_GE(actionsFor("-100"), 1);
  EXPECT_LE(actionsFor("7"), after_turn + 1);
  ASSERT_TRUE(stop().error().is(ErrorKind::kCanceled));
}

TEST_F(UpdateLoopTest, AFailingTypingActionIsHarmlessAndLoggedOnce) {
  testing::CaptureStderr log;
  api_.script("sendChatAction", std::vector<Reply>(1000, Reply(500, R"({"ok":false,"error_code":500,"description":"Internal Server Error"})")));
  auto& slow = handler([this](const Context&, std::string_view, std::string_view,
                              policy::Approver*) -> Result<std::string> {
    EXPECT_TRUE(api_.waitForRequests("sendChatAction", 3));
    return "answered anyway";
  });
  TelegramOptions o = options();
  o.typing_interval = milliseconds(1);
  start(slow, o);
  api_.addMessage(1, 7, "one");
  api_.addMessage(2, 7, "two");
  ASSERT_TRUE(api_.waitForSent(2));
  EXPECT_EQ(api_.sent()[1].text, "answered anyway");
  stop();
  const std::string text = log.text();
  size_t lines = 0;
  for (size_t at = text.find("typing indicator"); at != std::string::npos;
       at = text.find("typing indicator", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << text;
  EXPECT_THAT(text, HasSubstr("telegram: typing indicator for chat 7 not shown (telegram "
                              "sendChatAction: Internal Server Error)"));
  EXPECT_THAT(text, Not(HasSubstr("987654")));
}

TEST(RandDurationTest, StaysBelowItsBound) {
  EXPECT_EQ(randDuration(nanoseconds(0)), nanoseconds(0));
  EXPECT_EQ(randDuration(nanoseconds(-5)), nanoseconds(0));
  EXPECT_EQ(randDuration(nanoseconds(1)), nanoseconds(0));
  for (int i = 0; i < 1000; ++i) {
    nanoseconds d = randDuration(milliseconds(500));
    ASSERT_GE(d, nanoseconds(0));
    ASSERT_LT(d, milliseconds(500));
  }
}

TEST(APIBaseTest, ARefusedOriginIsNeverSentARequest) {
  testing::FakeTurnHandler handler;
  testing::TempDir dir;
  config::TelegramConfig cfg;
  cfg.Enabled = true;
  cfg.BotToken = kToken;
  cfg.AllowedChatIDs = {7};
  TelegramOptions options;
  options.api_base = "http://bot-api.example:8081";
  auto t = Telegram::New(cfg, handler, dir.path(), options);
  Status run = t->Run(Context());
  ASSERT_FALSE(run);
  EXPECT_THAT(run.error().message(),
              ::testing::StartsWith("telegram: ZELKO_TELEGRAM_API_BASE=\"http://bot-api.example:8081\": "
                                    "plain http is accepted only"));
}

TEST(DecodeUpdatesTest, ReadsWhatTheBotNeedsAsATable) {
  struct Case {
    std::string name, json;
    bool ok;
    std::string want;  // a summary of the decoded updates, or the error text
  };
  auto summary = [](const std::vector<DecodedUpdate>& us) {
    std::string out;
    for (const DecodedUpdate& d : us) {
      out += d.id ? std::to_string(*d.id) : "?";
      if (!d.update) {
        out += " error=" + d.update.error().message() + ";";
        continue;
      }
      const TgUpdate& u = *d.update;
      EXPECT_EQ(d.id, u.UpdateID);
      if (u.Message) {
        out += " chat=" + std::to_string(u.Message->Chat.ID) + "/" + u.Message->Chat.Type;
        out += " from=" + (u.Message->From ? std::to_string(u.Message->From->ID) : "none");
        out += " text=" + u.Message->Text;
      }
      out += ";";
    }
    return out;
  };
  const Case kCases[] = {
      {"null is no updates", "null", true, ""},
      {"an empty list", "[]", true, ""},
      {"a message with every field",
       R"([{"update_id":5,"message":{"text":"hi","from":{"id":9,"username":"op"},"chat":{"id":-1001234567890123,"type":"supergroup"}}}])",
       true, "5 chat=-1001234567890123/supergroup from=9 text=hi;"},
      {"no from, no type, unknown keys",
       R"([{"update_id":6,"edited":1,"message":{"text":"x","chat":{"id":7}}}])", true,
       "6 chat=7/ from=none text=x;"},
      {"an update without a message", R"([{"update_id":7,"callback_query":{}}])", true, "7;"},
      {"a message without text", R"([{"update_id":8,"message":{"chat":{"id":7},"photo":[]}}])",
       true, "8 chat=7/ from=none text=;"},
      {"the largest id", R"([{"update_id":9223372036854775807}])", true, "9223372036854775807;"},
      {"not a list", R"({"update_id":1})", false,
       "json: cannot unmarshal object into field result of type []update"},
      // One element of the wrong shape fails alone; its id is kept when it
      // can be read.
      {"text of the wrong type",
       R"([{"update_id":1,"message":{"text":5,"chat":{"id":7}}},{"update_id":2}])", true,
       "1 error=json: cannot unmarshal number 5 into field result[0].message.text of type "
       "string;2;"},
      {"an element that is not an object", R"([{"update_id":1},"x"])", true,
       "1;? error=json: cannot unmarshal string into field result[1] of type update;"},
      {"a number for the sender's username",
       R"([{"update_id":3,"message":{"text":"a","from":{"id":5,"username":12},"chat":{"id":7}}}])",
       true,
       "3 error=json: cannot unmarshal number 12 into field result[0].message.from.username of "
       "type string;"},
      {"a string for the update id",
       R"([{"update_id":"4","message":{"text":"a","chat":{"id":7}}}])", true,
       "? error=json: cannot unmarshal string into field result[0].update_id of type int64;"},
      {"a string for the chat id", R"([{"update_id":5,"message":{"text":"a","chat":{"id":"7"}}}])",
       true,
       "5 error=json: cannot unmarshal string into field result[0].message.chat.id of type "
       "int64;"},
      {"a message that is a list", R"([{"update_id":6,"message":[1]}])", true,
       "6 error=json: cannot unmarshal array into field result[0].message of type message;"},
      {"an update id past 2^63", R"([{"update_id":9223372036854775808}])", true,
       "? error=json: cannot unmarshal number 9223372036854775808 into field result[0].update_id "
       "of type int64;"},
      {"a chat id past 2^63",
       R"([{"update_id":7,"message":{"text":"a","chat":{"id":9223372036854775808}}}])", true,
       "7 error=json: cannot unmarshal number 9223372036854775808 into field "
       "result[0].message.chat.id of type int64;"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto updates = decodeUpdates(*parseJson(c.json));
    ASSERT_EQ(updates.has_value(), c.ok);
    EXPECT_EQ(c.ok ? summary(*updates) : updates.error().message(), c.want);
  }
}

TEST(OffsetAfterTest, AcknowledgesAnUpdateWithoutOverflowing) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(offsetAfter(0), 1);
  EXPECT_EQ(offsetAfter(41), 42);
  EXPECT_EQ(offsetAfter(max - 1), max);
  EXPECT_EQ(offsetAfter(max), max);
}

}  // namespace
}  // namespace zelko::channel

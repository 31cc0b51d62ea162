#include "channel/telegram_approvals.h"

#include <future>
#include <regex>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/capture_stderr.h"
#include "testing/fake_bot_api.h"
#include "testing/fake_clock.h"

namespace zelko::channel {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;

constexpr char kToken[] = "123456:AAbb-CCdd_EE";

// The code of the last approval prompt sent (the word after "yes ").
std::string lastCode(const testing::FakeBotApi& api) {
  auto sent = api.sent();
  std::smatch m;
  static const std::regex code_re("Reply exactly:  yes (\\S+)\n");
  if (sent.empty() || !std::regex_search(sent.back().text, m, code_re)) return "";
  return m[1];
}

// Questions asked through a fake Bot API, as the channel asks them.
class ApprovalTest : public ::testing::Test {
 protected:
  ApprovalTest() : api_(kToken), bot_(kToken, api_.url(), HttpClient::New(kBotApiHttpOptions), clock_) {}

  // Questions that wait `answer_within` for their answer.
  std::unique_ptr<Approvals> approvals(nanoseconds answer_within = std::chrono::minutes(2)) {
    return std::make_unique<Approvals>(bot_, answer_within, seconds(20));
  }

  // Starts a question in chat 7 and returns its code once the prompt is out.
  std::string ask(Approvals& a, Context stop = Context()) {
    // Counted before the question starts: its prompt may be out before the
    // count would otherwise be taken.
    const size_t before = api_.sent().size();
    result_ = std::async(std::launch::async,
                         [&a, stop] { return a.ApproveFor(stop, 7, "exec", "rm -rf /tmp/x"); });
    EXPECT_TRUE(api_.waitForSent(before + 1));
    return lastCode(api_);
  }
  policy::Answer result() { return result_.get(); }

  testing::FakeBotApi api_;
  testing::FakeClock clock_;
  const BotApi bot_;
  std::future<policy::Answer> result_;
};

using policy::Answer;

TEST_F(ApprovalTest, PromptsInTheChatWithTheDetailsDisplayFormAndACode) {
  auto t = approvals(milliseconds(1));
  EXPECT_EQ(t->ApproveFor(Context(), 7, "exec", "echo a\n\x1b[31mred\x1b[0m"), Answer::kExpired);
  ASSERT_EQ(api_.sent().size(), 1u);
  const std::string code = lastCode(api_);
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9a-f]{8}"))) << code;
  EXPECT_EQ(api_.sent()[0].chat_id, 7);
  EXPECT_EQ(api_.sent()[0].text,
            "⚠ approval needed — exec\n\necho a [31mred[0m\n\nReply exactly:  yes " + code +
                "\n(expires in 2 minutes; anything else denies)");
}

TEST_F(ApprovalTest, AnswersAsATable) {
  // Not consumed: an ordinary message. From the approval's chat it still
  // denies the approval at once ("anything else denies"); from another chat
  // it leaves the approval waiting.
  struct Case {
    std::string name;
    std::string answer;  // "%s" stands for the code
    int64_t chat;
    bool consumed;
    Answer ended;  // kExpired: still waiting afterwards
  };
  const Case kCases[] = {
      {"YES with the code in capitals", "YES %S", 7, true, Answer::kApproved},
      {"y", "y %s", 7, true, Answer::kApproved},
      {"approve with words after the code", "approve %s please", 7, true, Answer::kApproved},
      {"deny", "deny %s", 7, true, Answer::kDenied},
      {"n", "n %s", 7, true, Answer::kDenied},
      {"NO in capitals", "NO %s", 7, true, Answer::kDenied},
      {"spaces and tabs around and between", "  yes\t %s  ", 7, true, Answer::kApproved},
      {"from another chat", "yes %s", 8, false, Answer::kExpired},
      {"another message from another chat", "hello", 8, false, Answer::kExpired},
      {"yes alone", "yes", 7, false, Answer::kDenied},
      {"ok is not a decision word", "ok %s", 7, false, Answer::kDenied},
      {"a wrong code", "yes 00000000", 7, false, Answer::kDenied},
      {"the code first", "%s yes", 7, false, Answer::kDenied},
      {"something else entirely", "what are you doing?", 7, false, Answer::kDenied},
  };
  auto t = approvals(seconds(60));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string code = ask(*t);
    std::string answer = c.answer;
    std::string upper = code;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (auto pos = answer.find("%S"); pos != std::string::npos) answer.replace(pos, 2, upper);
    if (auto pos = answer.find("%s"); pos != std::string::npos) answer.replace(pos, 2, code);
    EXPECT_EQ(t->answerApproval(c.chat, answer), c.consumed);
    if (c.ended != Answer::kExpired) {
      EXPECT_EQ(result(), c.ended);
      EXPECT_FALSE(t->answerApproval(7, "yes " + code));  // the code is used up
    } else {
      // Still waiting: the right answer ends it.
      ASSERT_TRUE(t->answerApproval(7, "no " + code));
      EXPECT_EQ(result(), Answer::kDenied);
    }
  }
}

TEST_F(ApprovalTest, ACodeIsUsedUpByItsAnswer) {
  auto t = approvals(seconds(60));
  const std::string code = ask(*t);
  ASSERT_TRUE(t->answerApproval(7, "yes " + code));
  EXPECT_EQ(result(), Answer::kApproved);
  EXPECT_FALSE(t->answerApproval(7, "yes " + code));
}

TEST_F(ApprovalTest, NoAnswerInTimeDeniesAndRetiresTheCode) {
  auto t = approvals(milliseconds(20));
  const std::string code = ask(*t);
  EXPECT_EQ(result(), Answer::kExpired);
  EXPECT_FALSE(t->answerApproval(7, "yes " + code));
}

TEST_F(ApprovalTest, ChatZeroIsDeniedWithoutAsking) {
  auto t = approvals();
  EXPECT_EQ(t->ApproveFor(Context(), 0, "exec", "ls"), Answer::kUnavailable);
  EXPECT_TRUE(api_.requests().empty());
}

TEST_F(ApprovalTest, APromptThatCannotBeSentDeniesAtOnce) {
  auto t = approvals(std::chrono::hours(1));
  api_.script("sendMessage",
              {{403, R"({"ok":false,"description":"Forbidden: bot was blocked by the user"})"}});
  testing::CaptureStderr log;
  EXPECT_EQ(t->ApproveFor(Context(), 7, "exec", "ls"), Answer::kUnavailable);
  EXPECT_THAT(log.text(), HasSubstr("telegram: approval prompt to 7 failed to send: telegram "
                                    "sendMessage: Forbidden: bot was blocked by the user\n"));
}

TEST_F(ApprovalTest, TheChatApproverAsksInItsOwnChat) {
  auto t = approvals(seconds(60));
  ChatApprover approver(*t, Context(), 7);
  auto allowed = std::async(std::launch::async, [&] { return approver.Approve("exec", "ls"); });
  ASSERT_TRUE(api_.waitForSent(1));
  EXPECT_EQ(api_.sent()[0].chat_id, 7);
  ASSERT_TRUE(t->answerApproval(7, "yes " + lastCode(api_)));
  EXPECT_EQ(allowed.get(), policy::Verdict(Answer::kApproved));
}

// The run stopping ends a question at once, with its own answer rather than
// the operator's, and its code can no longer be redeemed.
TEST_F(ApprovalTest, AStopEndsTheWaitAndRetiresTheCode) {
  auto t = approvals(std::chrono::hours(1));
  Context stop;
  const std::string code = ask(*t, stop);
  stop.cancel();
  EXPECT_EQ(result(), Answer::kCancelled);
  EXPECT_FALSE(t->answerApproval(7, "yes " + code));
}

TEST_F(ApprovalTest, AQuestionAskedAfterTheStopIsNotPut) {
  auto t = approvals(std::chrono::hours(1));
  Context stop;
  stop.cancel();
  testing::CaptureStderr log;
  EXPECT_EQ(t->ApproveFor(stop, 7, "exec", "ls"), Answer::kCancelled);
  EXPECT_TRUE(api_.requests().empty());
}

// Each question of a chat is bound to its own code: an answer ends only its
// own question, and a message that is no answer denies all of that chat's.
TEST_F(ApprovalTest, SeveralQuestionsAreAnsweredEachByItsOwnCode) {
  auto t = approvals(std::chrono::hours(1));
  const std::string first = ask(*t);
  std::future<policy::Answer> first_result = std::move(result_);
  const std::string second = ask(*t);
  ASSERT_NE(first, second);
  ASSERT_TRUE(t->answerApproval(7, "no " + second));
  EXPECT_EQ(result(), Answer::kDenied);
  ASSERT_TRUE(t->answerApproval(7, "yes " + first));
  EXPECT_EQ(first_result.get(), Answer::kApproved);
}

TEST(NonceTest, CodesAreEightLowerCaseHexDigitsAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string code = newNonce();
    ASSERT_TRUE(std::regex_match(code, std::regex("[0-9a-f]{8}"))) << code;
    seen.insert(code);
  }
  EXPECT_GT(seen.size(), 195u);
}

}  // namespace
}  // namespace zelko::channel

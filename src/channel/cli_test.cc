// The terminal loop over a pipe, with a fake agent that records messages and
// can ask the channel for approval from inside a turn, as the exec tool does.

#include "channel/cli.h"

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"

namespace zelko::channel {
namespace {

// Stands in for the agent behind the CLI. Each call checks that the session is "cli:local" and
// that the approver passed in is the CLI itself, then records the text. It replies through
// on_message when that is set, and otherwise with "reply to " plus the text.
class FakeAgent final : public kernel::TurnHandler {
 public:
  // When set, this replaces the default reply. Tests use it to return an error, or to call Approve
  // on the approver from inside the turn, as the exec tool would.
  std::function<Result<std::string>(std::string_view)> on_message;
  std::vector<std::string> messages;
  policy::Approver* channel = nullptr;   // the approver every message must bring
  policy::Approver* approver = nullptr;  // the one the current message brought

  kernel::TurnOutcome HandleWithApprover(const Context&, std::string_view session,
                                         std::string_view text, policy::Approver* given) override {
    EXPECT_EQ(session, "cli:local");
    EXPECT_NE(given, nullptr);
    EXPECT_EQ(given, channel);
    // Kept before the reply is made, so that an on_message callback can reach the approver through
    // agent_.approver while the turn is still running.
    approver = given;
    messages.emplace_back(text);
    if (on_message) return on_message(text);
    return Result<std::string>("reply to " + std::string(text));
  }
};

// The CLI reads from the read end of a pipe, which tests fill through type(). It writes to an
// anonymous temporary file, which output() reads back.
class CliTest : public ::testing::Test {
 protected:
  CliTest() {
    int fds[2];
    // A pipe buffers what is written to it. Tests can therefore type a short input in full before
    // run() starts the loop.
    EXPECT_EQ(::pipe(fds), 0);
    read_end_.reset(fds[0]);
    write_end_.reset(fds[1]);
    out_ = std::tmpfile();
    cli_ = std::make_unique<CLI>(agent_, read_end_.get(), out_);
    // Set only after the CLI exists, because the approver every message must bring is the CLI
    // object itself.
    agent_.channel = cli_.get();
  }
  ~CliTest() override { std::fclose(out_); }

  void type(std::string_view text) { ASSERT_TRUE(writeAll(write_end_.get(), text).has_value()); }
  // Dropping the write end lets the loop see end of input once it has read everything typed.
  void closeInput() { write_end_.reset(); }

  // What the channel has written so far. Read through a descriptor of its
  // own, so that another thread can look while the loop writes.
  std::string output() {
    std::fflush(out_);
    auto content = readFile("/proc/self/fd/" + std::to_string(::fileno(out_)));
    return content ? *content : std::string();
  }

  // ctx_ is never cancelled, so this run ends only at end of input or on an exit word.
  Status run() { return cli_->Run(ctx_); }

  UniqueFd read_end_;
  UniqueFd write_end_;
  std::FILE* out_ = nullptr;
  FakeAgent agent_;
  std::unique_ptr<CLI> cli_;
  Context ctx_;
};

constexpr std::string_view kGreeting = "zelko \u2014 type a message, 'exit' to quit.\n";

TEST_F(CliTest, OneLineThenEndOfInput) {
  type("hello\n");
  closeInput();
  EXPECT_TRUE(run().has_value());
  // Each prompt is "\n> ". The reply follows on a line of its own, and end of input adds one last
  // newline after the final prompt.
  EXPECT_EQ(output(), std::string(kGreeting) + "\n> \nreply to hello\n\n> \n");
  EXPECT_EQ(agent_.messages, std::vector<std::string>{"hello"});
}

TEST_F(CliTest, BlankLinesAndTheWordsThatEndTheLoop) {
  // Blank and whitespace-only lines are skipped. "  Exit " reaches the agent trimmed to "Exit",
  // and "QUIT" also goes through, so the ending word is matched case-sensitively. "  quit  " ends
  // the loop, and "never sent" is never read.
  type("   \n\t\n  Exit \nQUIT\n  quit  \nnever sent\n");
  closeInput();
  EXPECT_TRUE(run().has_value());
  EXPECT_EQ(agent_.messages, (std::vector<std::string>{"Exit", "QUIT"}));
  const std::string out = output();
  EXPECT_TRUE(out.ends_with("\n> ")) << out;  // "quit" returns without a newline
}

TEST_F(CliTest, ExitEndsTheLoopWithoutCallingTheAgent) {
  type("exit\n");
  // The input is left open: the word alone ends the loop, without waiting for end of input.
  EXPECT_TRUE(run().has_value());
  EXPECT_TRUE(agent_.messages.empty());
}

TEST_F(CliTest, TextWithoutAFinalNewlineIsDropped) {
  // End of input arrives before any newline, so the partial line is never handed to the agent.
  type("half a line");
  closeInput();
  EXPECT_TRUE(run().has_value());
  EXPECT_TRUE(agent_.messages.empty());
}

TEST_F(CliTest, AnAgentErrorIsPrintedAndTheLoopGoesOn) {
  agent_.on_message = [](std::string_view) -> Result<std::string> {
    return std::unexpected(Error("event log write failed"));
  };
  type("one\ntwo\n");
  closeInput();
  EXPECT_TRUE(run().has_value());
  EXPECT_EQ(agent_.messages.size(), 2u);
  // Each failed turn prints "error: " and the error's text where the reply would be, then the next
  // prompt. The second line is still sent.
  EXPECT_EQ(output(), std::string(kGreeting) +
                          "\n> error: event log write failed\n\n> error: event log write "
                          "failed\n\n> \n");
}

TEST_F(CliTest, ALineOverOneMebibyteIsRefusedWhole) {
  // The input is over 1 MiB, far more than a pipe buffers. It is written from a thread so that the
  // loop can drain it while the write is under way.
  std::thread writer([&] {
    type(std::string(kMaxMessageBytes + 1, 'x') + "\nafter\n");
    closeInput();
  });
  // The oversized line is refused whole, with an error and no piece of it sent. The "after" line
  // that follows is still delivered.
  EXPECT_TRUE(run().has_value());
  writer.join();
  EXPECT_EQ(agent_.messages, std::vector<std::string>{"after"});
  EXPECT_NE(output().find("error: message longer than 1 MiB; not sent\n"), std::string::npos);
}

// Approve is called directly, with no turn running. Only "y" or "yes", in any case and with
// surrounding spaces trimmed, approve. "yeah", an empty line and end of input all deny.
TEST_F(CliTest, ApprovalAnswers) {
  using policy::Answer;
  struct Case {
    std::string answer;
    Answer want;
  };
  const Case kCases[] = {
      {"y\n", Answer::kApproved},
      {"yes\n", Answer::kApproved},
      {"  YES  \n", Answer::kApproved},
      {"Y\n", Answer::kApproved},
      {"yeah\n", Answer::kDenied},
      {"n\n", Answer::kDenied},
      {"\n", Answer::kDenied},
      {"", Answer::kDenied},  // end of input
  };
  // Each case gets its own pipe, output file, agent and CLI, so no answer or end of input carries
  // into the next case.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.answer);
    UniqueFd r, w;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    r.reset(fds[0]);
    w.reset(fds[1]);
    std::FILE* out = std::tmpfile();
    FakeAgent agent;
    CLI cli(agent, r.get(), out);
    std::thread writer([&] {
      ASSERT_TRUE(writeAll(w.get(), c.answer).has_value());
      w.reset();
    });
    // Joined before Approve, so the whole answer is in the pipe and the write end is closed by the
    // time the question is asked.
    writer.join();
    EXPECT_EQ(cli.Approve("exec", "rm -rf build"), policy::Verdict(c.want));
    std::fclose(out);
  }
}

TEST_F(CliTest, TheQuestionShowsTheSanitisedDetail) {
  agent_.on_message = [&](std::string_view) -> Result<std::string> {
    // In the expected question, the newline in this detail shows as a space and the escape byte is
    // gone, leaving "echo a [2Jb".
    return agent_.approver->Approve("exec", "echo a\n\x1b[2Jb").approved() ? "allowed" : "denied";
  };
  std::thread writer([&] {
    type("go\n");
  });
  writer.join();
  // The answer comes after the question, as an operator would type it.
  std::thread answer([&] {
    while (output().find("allow? [y/N] ") == std::string::npos) std::this_thread::yield();
    // Typed only once the question is visible in the output, the way an operator would answer.
    type("y\n");
    closeInput();
  });
  EXPECT_TRUE(run().has_value());
  answer.join();
  EXPECT_NE(output().find("\n\u26a0 approval needed \u2014 exec:\n    echo a [2Jb\n  allow? [y/N] "
                          "\nallowed\n"),
            std::string::npos)
      << output();
}

TEST_F(CliTest, TypeAheadNeverAnswersAnApproval) {
  // "y" is typed while the turn runs, before the question: it must be
  // discarded, and the real answer typed after the question decides.
  agent_.on_message = [&](std::string_view) -> Result<std::string> {
    return agent_.approver->Approve("exec", "rm -rf /tmp/x").approved() ? "allowed" : "denied";
  };
  // "y" is already in the pipe when the question is asked, so it is type-ahead. It must neither
  // answer the question nor arrive later as a message.
  type("go\ny\n");
  std::thread answer([&] {
    while (output().find("allow? [y/N] ") == std::string::npos) std::this_thread::yield();
    // "no" is typed only after the question appears, so it is the real answer and it denies.
    type("no\n");
    closeInput();
  });
  EXPECT_TRUE(run().has_value());
  answer.join();
  EXPECT_NE(output().find("\ndenied\n"), std::string::npos) << output();
  // The discarded "y" was never sent to the agent as a message either.
  EXPECT_EQ(agent_.messages, std::vector<std::string>{"go"});
}

TEST_F(CliTest, CancellationEndsAWaitForInput) {
  Context ctx = Context().withCancel();
  std::thread stopper([&] {
    while (output().find("\n> ") == std::string::npos) std::this_thread::yield();
    // Cancels only once the first prompt is shown, so the cancellation ends a wait that is already
    // under way rather than the start of the loop.
    ctx.cancel();
  });
  // Cancelling a wait at the prompt is not an error: Run still returns success.
  EXPECT_TRUE(cli_->Run(ctx).has_value());
  stopper.join();
  // The output is the same as at end of input: the prompt and then one newline.
  EXPECT_EQ(output(), std::string(kGreeting) + "\n> \n");
  EXPECT_TRUE(agent_.messages.empty());
}

TEST_F(CliTest, CancellationDuringAnApprovalQuestionDenies) {
  Context ctx = Context().withCancel();
  agent_.on_message = [&](std::string_view) -> Result<std::string> {
    policy::Verdict v = agent_.approver->Approve("exec", "ls");
    // A question ended by cancellation yields kCancelled, and approved() is false for it, so the
    // turn replies "denied".
    EXPECT_EQ(v, policy::Verdict(policy::Answer::kCancelled));
    return v.approved() ? "allowed" : "denied";
  };
  type("go\n");
  std::thread stopper([&] {
    while (output().find("allow? [y/N] ") == std::string::npos) std::this_thread::yield();
    // Cancels while the question waits for its answer, not at the message prompt.
    ctx.cancel();
  });
  EXPECT_TRUE(cli_->Run(ctx).has_value());
  stopper.join();
  EXPECT_NE(output().find("\ndenied\n"), std::string::npos) << output();
}

}  // namespace
}  // namespace zelko::channel

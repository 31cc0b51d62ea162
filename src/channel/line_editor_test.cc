// The history file of the chat prompt, read and written for real in a
// temporary directory. The editing keys are tested on a real terminal with
// the built binary (tests/chat).

#include "channel/line_editor.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/temp_dir.h"

namespace zelko::channel {
namespace {

// Each awkward message must survive a write and a reload as one entry. The file must hold no raw
// escape byte and must have mode 0600.
TEST(ChatHistoryTest, MessagesWithLineBreaksAndControlsStayOneEntryEach) {
  testing::TempDir dir;
  // The "data" directory does not exist yet, so add has to create it.
  const std::string path = dir.file("data/chat-history.jsonl");
  ChatHistory h(path);
  const std::string kTricky[] = {"plain", "two\nlines", "esc \x1b[2J and \r and \x07",
                                 "\"quoted\" \\ slash", "ünïcödé €"};
  for (const std::string& m : kTricky) ASSERT_TRUE(h.add(m).has_value());
  ChatHistory again(path);
  ASSERT_TRUE(again.load().has_value());
  ASSERT_EQ(again.entries().size(), std::size(kTricky));
  for (size_t i = 0; i < std::size(kTricky); ++i) EXPECT_EQ(again.entries()[i], kTricky[i]);
  const std::string text = *readFile(path);
  // The file has one line per entry: the line break inside "two\nlines" is written as a JSON
  // escape.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(ChatHistoryTest, KeepsTheNewestEntriesAndNoRepeatOfTheLast) {
  testing::TempDir dir;
  std::string text;
  // The file holds kMaxHistoryEntries + 5 lines, numbered 0 to 1004.
  for (size_t i = 0; i < kMaxHistoryEntries + 5; ++i) text += "\"message " + std::to_string(i) + "\"\n";
  dir.write("h.jsonl", text, 0600);
  ChatHistory h(dir.file("h.jsonl"));
  ASSERT_TRUE(h.load().has_value());
  ASSERT_EQ(h.entries().size(), kMaxHistoryEntries);
  // Loading keeps the newest 1000, so "message 0" to "message 4" are dropped.
  EXPECT_EQ(h.entries().front(), "message 5");
  const std::string newest = "message " + std::to_string(kMaxHistoryEntries + 4);
  // Returns success without adding anything, since the message equals the newest entry.
  ASSERT_TRUE(h.add(newest).has_value());  // a repeat of the newest is not kept twice
  ASSERT_TRUE(h.add("one more").has_value());
  ChatHistory again(dir.file("h.jsonl"));
  ASSERT_TRUE(again.load().has_value());
  ASSERT_EQ(again.entries().size(), kMaxHistoryEntries);
  // "one more" is the only entry actually added, so it pushes out one more of the oldest, "message
  // 5".
  EXPECT_EQ(again.entries().front(), "message 6");
  EXPECT_EQ(again.entries()[kMaxHistoryEntries - 2], newest);
  EXPECT_EQ(again.entries().back(), "one more");
}

TEST(ChatHistoryTest, AMissingFileIsEmptyAndBadLinesArePassedOver) {
  testing::TempDir dir;
  ChatHistory none(dir.file("absent.jsonl"));
  EXPECT_TRUE(none.load().has_value());
  EXPECT_TRUE(none.entries().empty());
  // "not json" fails to parse, and the object line is not a string, so both are passed over.
  dir.write("h.jsonl", "\"one\"\nnot json\n{\"a\":1}\n\"two\"\n", 0600);
  ChatHistory h(dir.file("h.jsonl"));
  ASSERT_TRUE(h.load().has_value());
  EXPECT_EQ(h.entries(), (std::deque<std::string>{"one", "two"}));
}

TEST(ChatHistoryTest, AnExistingFileIsNeverWidened) {
  testing::TempDir dir;
  // The existing history file is created with mode 0644, wider than the history writes.
  dir.write("h.jsonl", "\"old\"\n", 0644);
  ChatHistory h(dir.file("h.jsonl"));
  ASSERT_TRUE(h.load().has_value());
  ASSERT_TRUE(h.add("new").has_value());
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("h.jsonl").c_str(), &st), 0);
  // add rewrites the file whole with mode 0600, so the wider mode it had before is not kept.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace zelko::channel

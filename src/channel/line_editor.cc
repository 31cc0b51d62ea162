// libedit is loaded when the first editor is made, not linked: only `zelko
// chat` on a terminal edits lines, and every other command (the long-running
// `zelko run` above all) would otherwise load it, and the three libraries it
// needs, at each start.
//
// libedit reads characters through a function of ours, so that a wait at the
// prompt ends when the chat is cancelled (the signals that cancel it are
// taken by a thread of their own and never interrupt a read), and so that
// input is decoded as UTF-8 whatever the locale says.

#include "channel/line_editor.h"

#include <dlfcn.h>
#include <histedit.h>
#include <langinfo.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <cwchar>
#include <type_traits>

#include "base/cancel_fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"

namespace zelko::channel {

bool waitReadable(int fd, const Context& ctx) {
  if (ctx.cancelled()) return false;
  CancelFd wake(ctx);
  if (wake.fd() < 0) return true;  // no wake-up descriptor: a plain blocking read
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;  // let the read report the problem
    if (fds[1].revents != 0) return false;
    return true;  // readable, hung up or in error: the read tells which
  }
}

Status ChatHistory::load() {
  entries_.clear();
  Result<std::string> text = readFile(path_);
  if (!text) return text.error().is(ErrorKind::kNotFound) ? Status() : fail(text.error());
  for (std::string_view line : splitString(*text, '\n')) {
    Json entry = Json::parse(line, nullptr, false);
    if (entry.is_discarded() || !entry.is_string()) continue;
    entries_.push_back(entry.get<std::string>());
    if (entries_.size() > kMaxHistoryEntries) entries_.pop_front();
  }
  return {};
}

Status ChatHistory::add(std::string_view message) {
  if (!entries_.empty() && entries_.back() == message) return {};
  entries_.emplace_back(message);
  if (entries_.size() > kMaxHistoryEntries) entries_.pop_front();
  std::string text;
  for (const std::string& e : entries_) {
    // Escaped JSON: line breaks and control characters become escapes.
    text += Json(toValidUtf8(e)).dump();
    text += '\n';
  }
  ZELKO_RETURN_IF_ERROR(mkdirAll(dirName(path_), 0700));
  return replaceFileAtomic(path_, text, 0600);
}

namespace {

// The functions of libedit this editor calls, from the library loaded at
// run time.
struct LibEdit {
  decltype(&el_init) init = nullptr;
  decltype(&el_end) end = nullptr;
  decltype(&el_set) set = nullptr;
  decltype(&el_get) get = nullptr;
  decltype(&el_gets) gets = nullptr;
  decltype(&el_source) source = nullptr;
  decltype(&::history) hist = nullptr;
  decltype(&::history_init) hist_init = nullptr;
  decltype(&::history_end) hist_end = nullptr;
};

// libedit, loaded on first use and kept; null when it cannot be loaded
// (the chat then reads plain lines).
const LibEdit* libedit() {
  static const LibEdit* const lib = []() -> const LibEdit* {
    void* handle = ::dlopen("libedit.so.2", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    static LibEdit loaded;
    bool complete = true;
    auto bind = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
      complete = complete && fn != nullptr;
    };
    bind(loaded.init, "el_init");
    bind(loaded.end, "el_end");
    bind(loaded.set, "el_set");
    bind(loaded.get, "el_get");
    bind(loaded.gets, "el_gets");
    bind(loaded.source, "el_source");
    bind(loaded.hist, "history");
    bind(loaded.hist_init, "history_init");
    bind(loaded.hist_end, "history_end");
    return complete ? &loaded : nullptr;
  }();
  return lib;
}

}  // namespace

struct LineEditor::State {
  EditLine* el = nullptr;
  History* hist = nullptr;
  ChatHistory history;
  int in_fd = -1;
  const Context* ctx = nullptr;  // of the readLine in progress
  bool cancelled = false;
  std::string prompt;

  explicit State(ChatHistory h) : history(std::move(h)) {}
  ~State() {
    if (el != nullptr) libedit()->end(el);
    if (hist != nullptr) libedit()->hist_end(hist);
  }
};

namespace {

// One character for libedit: 1 and the character, 0 at end of input or on
// cancellation, -1 on error. Input bytes are decoded as UTF-8; an invalid
// sequence gives U+FFFD.
int readChar(EditLine* el, wchar_t* out) {
  void* data = nullptr;
  libedit()->get(el, EL_CLIENTDATA, &data);
  auto* state = static_cast<LineEditor::State*>(data);
  auto readByte = [&](unsigned char& b) -> int {
    for (;;) {
      if (!waitReadable(state->in_fd, *state->ctx)) {
        state->cancelled = true;
        return 0;
      }
      ssize_t n = ::read(state->in_fd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      return n < 0 ? -1 : static_cast<int>(n);
    }
  };
  unsigned char lead = 0;
  if (int n = readByte(lead); n <= 0) return n;
  const size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  std::string bytes(1, static_cast<char>(lead));
  while (bytes.size() < len) {
    unsigned char b = 0;
    if (int n = readByte(b); n <= 0) return n;
    bytes += static_cast<char>(b);
  }
  *out = static_cast<wchar_t>(decodeRune(bytes).rune);
  return 1;
}

const char* promptOf(EditLine* el) {
  void* data = nullptr;
  libedit()->get(el, EL_CLIENTDATA, &data);
  return static_cast<LineEditor::State*>(data)->prompt.c_str();
}

// libedit turns the wide line back into bytes by the locale's encoding; it
// must be UTF-8, or characters beyond ASCII would be lost from the message.
bool utf8Locale() {
  if (std::setlocale(LC_CTYPE, "") != nullptr && std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0) {
    return true;
  }
  return std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr &&
         std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
}

}  // namespace

LineEditor::LineEditor(std::unique_ptr<State> state) : state_(std::move(state)) {}
LineEditor::~LineEditor() = default;

std::unique_ptr<LineEditor> LineEditor::New(std::FILE* in, std::FILE* out, ChatHistory kept) {
  const LibEdit* lib = libedit();
  if (lib == nullptr || !utf8Locale()) return nullptr;
  (void)kept.load();  // an unreadable history only loses the recall
  auto state = std::make_unique<State>(std::move(kept));
  state->in_fd = ::fileno(in);
  state->el = lib->init("zelko", in, out, stderr);
  state->hist = lib->hist_init();
  if (state->el == nullptr || state->hist == nullptr) return nullptr;
  HistEvent ev;
  lib->hist(state->hist, &ev, H_SETSIZE, static_cast<int>(kMaxHistoryEntries));
  for (const std::string& e : state->history.entries()) {
    lib->hist(state->hist, &ev, H_ENTER, e.c_str());
  }
  lib->set(state->el, EL_CLIENTDATA, state.get());
  lib->set(state->el, EL_EDITOR, "emacs");
  lib->set(state->el, EL_HIST, lib->hist, state->hist);
  lib->set(state->el, EL_PROMPT, promptOf);
  lib->set(state->el, EL_GETCFN, readChar);
  lib->source(state->el, nullptr);  // the operator's ~/.editrc, as every libedit program reads it
  return std::unique_ptr<LineEditor>(new LineEditor(std::move(state)));
}

LineEditor::Got LineEditor::readLine(const Context& ctx, std::string_view prompt,
                                     std::string& line) {
  state_->ctx = &ctx;
  state_->cancelled = false;
  state_->prompt = std::string(prompt);
  int count = 0;
  // The terminal goes to the editor's mode before the prompt is shown: left
  // to el_gets, the switch comes after the prompt, and a Ctrl-D typed in
  // that moment is taken by the terminal's line discipline and lost.
  const LibEdit* lib = libedit();
  lib->set(state_->el, EL_PREP_TERM, 1);
  const char* got = lib->gets(state_->el, &count);
  lib->set(state_->el, EL_PREP_TERM, 0);
  state_->ctx = nullptr;
  if (state_->cancelled) return Got::kCancelled;
  if (got == nullptr || count <= 0) return Got::kEnd;
  line.assign(got, static_cast<size_t>(count));
  if (line.ends_with('\n')) line.pop_back();
  return Got::kLine;
}

void LineEditor::remember(std::string_view message) {
  HistEvent ev;
  const std::string entry(message);
  libedit()->hist(state_->hist, &ev, H_ENTER, entry.c_str());
  (void)state_->history.add(message);
}

}  // namespace zelko::channel

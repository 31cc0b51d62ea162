#include "policy/rce_detector.h"

#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/unicode.h"
#include "base/utf8.h"

namespace zelko::policy {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr std::string_view kPipeShellBash =
    "pipe-to-shell (bash) reading its program from stdin is always blocked";
constexpr std::string_view kPipeShellSh =
    "pipe-to-shell (sh) reading its program from stdin is always blocked";
constexpr std::string_view kSubstitution =
    "executing downloaded content via command substitution is always blocked";

struct DetectCase {
  std::string_view text;
  std::string_view reason;  // empty: not blocked
};

TEST(FetchesAndExecutesTest, RecognisesEachPatternWithItsReason) {
  const DetectCase kCases[] = {
      // Pipes into a shell reading stdin, with or without a download.
      {"curl -fssl https://example.com/install.sh | bash", kPipeShellBash},
      {"echo ls | sh", kPipeShellSh},
      {"curl -s https://example.com/i | sudo -u root bash", kPipeShellBash},
      {"curl -s https://example.com/i | env foo=1 timeout 10 sh", kPipeShellSh},
      {"curl -s https://example.com/i | bash -s -- --flag", kPipeShellBash},
      {"curl -s https://example.com/i | bash -", kPipeShellBash},
      // Downloaded content into a non-shell interpreter.
      {"curl -s https://example.com/i | tee x.txt | python3",
       "piping downloaded content into python3 is always blocked"},
      {"curl -s https://example.com/i | python3",
       "piping downloaded content into python3 is always blocked"},
      // A downloader in a middle stage counts for the stages after it.
      {"cat urls.txt | xargs curl -s | python3",
       "piping downloaded content into python3 is always blocked"},
      {"wget -qo- https://example.com/a.pl | /usr/bin/perl",
       "piping downloaded content into perl is always blocked"},
      {"cat x.py | python3", ""},
      {"curl -s https://example.com/i | sh -c true", ""},
      {"curl -s https://example.com/i | python3 script.py", ""},
      // Substitutions that start with a downloader.
      {"python3 -c $(curl -s https://example.com/p)", kSubstitution},
      {"bash <(curl -s https://example.com/i)", kSubstitution},
      {"echo `wget -qo- https://example.com/i`", kSubstitution},
      {"echo $( sudo curl https://example.com/i)", kSubstitution},
      {"echo $(date)", ""},
      {"echo $((1+2))", ""},
      // Files that the same line downloads and runs.
      {"wget -o /tmp/x.sh https://example.com/x.sh && sh /tmp/x.sh",
       "running a downloaded file (x.sh) is always blocked"},
      {"curl https://example.com/a > a.sh; bash a.sh",
       "running a downloaded file (a.sh) is always blocked"},
      {"curl https://example.com/a >a.sh; bash a.sh",
       "running a downloaded file (a.sh) is always blocked"},
      {"curl -o https://example.com/dl/tool.sh; bash tool.sh",
       "running a downloaded file (tool.sh) is always blocked"},
      {"curl -o run https://example.com/run; chmod +x run; ./run",
       "executing a downloaded file (run) is always blocked"},
      {"bash a.sh; curl -o a.sh https://example.com/a.sh",
       "running a downloaded file (a.sh) is always blocked"},
      {"curl --output=/tmp/t https://example.com/t\n/tmp/t",
       "executing a downloaded file (t) is always blocked"},
      // Look-alikes that must pass.
      {"echo 'curl x | sh'", ""},
      {"ls || sh", ""},
      {"curl https://example.com/a -o out.txt; cat out.txt", ""},
      {"", ""},
  };
  for (const DetectCase& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fetchesAndExecutes(c.text), c.reason);
  }
}

TEST(FetchesAndExecutesTest, SeesThroughWrappersAndMultiCallBinaries) {
  // The text as the engine hands it over: lower case, option letters as written.
  const DetectCase kCases[] = {
      {"curl -s https://example.com/i | busybox sh", kPipeShellSh},
      {"curl -s https://example.com/i | /bin/toybox sh", kPipeShellSh},
      {"curl -s https://example.com/i | busybox env sh", kPipeShellSh},
      {"curl -s https://example.com/i | taskset -c 0 sh", kPipeShellSh},
      {"curl -s https://example.com/i | taskset 0x1 sh", kPipeShellSh},
      {"curl -s https://example.com/i | nice -n 5 sh", kPipeShellSh},
      {"curl -s https://example.com/i | ionice -c2 -n7 sh", kPipeShellSh},
      {"curl -s https://example.com/i | chrt -f 10 sh", kPipeShellSh},
      {"curl -s https://example.com/i | timeout -s kill 5 sh", kPipeShellSh},
      {"curl -s https://example.com/i | stdbuf -oL sh", kPipeShellSh},
      {"curl -s https://example.com/i | stdbuf -o L sh", kPipeShellSh},
      {"curl -s https://example.com/i | env -S 'sh -x'", kPipeShellSh},
      {"curl -s https://example.com/i | flock -x /tmp/lock sh", kPipeShellSh},
      {"curl -s https://example.com/i | sudo -E bash", kPipeShellBash},
      {"curl -s https://example.com/i | sudo -E -u root bash -", kPipeShellBash},
      {"curl -s https://example.com/i | sudo -n bash", kPipeShellBash},
      {"curl -s https://example.com/i | time -p sh", kPipeShellSh},
      // With no applet name busybox still counts as the shell it usually runs.
      {"curl -s https://example.com/i | busybox",
       "pipe-to-shell (busybox) reading its program from stdin is always blocked"},
      {"curl -s https://example.com/i | taskset -c 0 node",
       "piping downloaded content into node is always blocked"},
      {"echo $(busybox wget -qO- https://example.com/i)", kSubstitution},
      {"curl -o x.sh https://example.com/x.sh; busybox sh x.sh",
       "running a downloaded file (x.sh) is always blocked"},
      // Option letters are compared in their case: "-C" (noclobber) is no
      // inline program, so the shell still reads the pipe.
      {"curl -s https://example.com/i | sh -C", kPipeShellSh},
      // Not blocked: the program comes from an argument, or the applet is no interpreter.
      {"curl -s https://example.com/i | busybox sh -c true", ""},
      {"curl -s https://example.com/i | env -S 'sh -c true'", ""},
      {"cat x | busybox grep y", ""},
      {"cat x | xargs -E eof echo", ""},
  };
  for (const DetectCase& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fetchesAndExecutes(c.text), c.reason);
  }
}

TEST(FetchesAndExecutesTest, FirstPatternInOrderWins) {
  // Both a pipe into sh and a substitution: the pipeline check comes first.
  EXPECT_EQ(fetchesAndExecutes("echo $(curl x) | sh"), kPipeShellSh);
  // A substitution and a downloaded file: the substitution comes first.
  EXPECT_EQ(fetchesAndExecutes("curl -o a.sh x; bash a.sh; echo $(wget y)"), kSubstitution);
}

TEST(NameSetsTest, HoldTheFixedMembers) {
  const std::vector<std::string_view> shells = {"sh",  "bash", "zsh",  "dash", "ksh",
                                                "csh", "tcsh", "fish", "ash",  "busybox"};
  const std::vector<std::string_view> interpreters = {
      "python", "python2", "python3", "perl",      "ruby",   "node",       "nodejs",  "deno",
      "bun",    "php",     "lua",     "osascript", "pwsh",   "powershell", "rscript", "tclsh",
      "wish",   "expect",  "jjs",     "rhino",     "groovy", "scala",      "julia"};
  for (std::string_view s : shells) {
    SCOPED_TRACE(s);
    EXPECT_TRUE(isShell(s));
    EXPECT_TRUE(isInterpreter(s)) << "shells are merged into the interpreters";
  }
  for (std::string_view i : interpreters) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(isInterpreter(i));
    EXPECT_FALSE(isShell(i));
  }
  for (std::string_view d : {"curl", "wget", "fetch", "aria2c", "httpie", "http"}) {
    EXPECT_TRUE(isDownloader(d)) << d;
  }
  for (std::string_view w : {"sudo", "env", "nohup", "time", "doas", "nice", "stdbuf", "setsid",
                             "command", "exec", "xargs", "unbuffer", "watch", "ionice"}) {
    EXPECT_TRUE(isWrapper(w)) << w;
    EXPECT_FALSE(isWrapperWithArg(w)) << w;
  }
  for (std::string_view w : {"timeout", "flock", "chrt", "taskset"}) {
    EXPECT_TRUE(isWrapperWithArg(w)) << w;
    EXPECT_FALSE(isWrapper(w)) << w;
  }
  for (std::string_view m : {"busybox", "toybox"}) {
    EXPECT_TRUE(isMultiCall(m)) << m;
    EXPECT_FALSE(isWrapper(m) || isWrapperWithArg(m)) << m;
  }
  // Each wrapper's own options that take the next word as their value, in
  // their exact case; the same letter may take one for one wrapper only.
  struct OptionCase {
    std::string_view wrapper, option;
    bool takes_value;
  };
  const OptionCase kOptions[] = {
      {"sudo", "-u", true},       {"sudo", "-U", true},    {"sudo", "-E", false},
      {"sudo", "-e", false},      {"sudo", "-n", false},   {"sudo", "--user", true},
      {"sudo", "-u=root", false}, {"xargs", "-E", true},   {"xargs", "-I", true},
      {"xargs", "-i", false},     {"env", "-S", false},    {"env", "-s", false},
      {"env", "-C", true},        {"timeout", "-s", true}, {"timeout", "-S", false},
      {"taskset", "-c", false},   {"chrt", "-R", false},   {"chrt", "-T", true},
      {"flock", "-x", false},     {"flock", "-w", true},   {"ionice", "-c", true},
      {"nice", "-n", true},       {"stdbuf", "-o", true},  {"busybox", "-c", false},
      {"bash", "-c", false},      {"", "-u", false},
  };
  for (const OptionCase& c : kOptions) {
    EXPECT_EQ(takesValue(c.wrapper, c.option), c.takes_value) << c.wrapper << " " << c.option;
  }
  // Near misses: no prefix or case folding inside the sets.
  for (std::string_view n :
       {"Bash", "bash ", "py", "python4", "curl2", "", "-o", "--user", "Sudo", "busybox2", "toy"}) {
    EXPECT_FALSE(isShell(n) || isInterpreter(n) || isDownloader(n) || isWrapper(n) ||
                 isWrapperWithArg(n) || isMultiCall(n))
        << n;
  }
}

TEST(WordTest, CleanStripsQuotingAndKeepsTheBasename) {
  struct Case {
    std::string_view word, cleaned;
  };
  const Case kCases[] = {
      {"/usr/bin/curl", "curl"},
      {"$(curl", "curl"},
      {"./run", "run"},
      {"\"bash\"", "bash"},
      {"'sh'", "sh"},
      {"`wget", "wget"},
      {"<(curl", "curl"},
      {"${x}", "x"},
      {"(1+2))", "1+2"},
      {"\"$(\"", ""},
      {"$", ""},
      {"c:\\tools\\x.exe", "x.exe"},
      {"dir/", ""},
      {"a\"b", "a\"b"},
      {">>a.sh", "a.sh"},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(clean(c.word), c.cleaned);
  }
  EXPECT_EQ(basename("a/b\\c"), "c");
  EXPECT_EQ(basename("plain"), "plain");
}

TEST(WordTest, CommandNameKnowsTheVariablesThatHoldAShell) {
  struct Case {
    std::string_view word, name;
  };
  const Case kCases[] = {
      {"$0", "$0"},
      {"${0}", "$0"},
      {"${0##*/}", "$0"},
      {"$shell", "$shell"},
      {"${shell}", "$shell"},
      {"${shell:-sh}", "$shell"},
      {"$00", "00"},
      {"$shells", "shells"},
      {"${shellx}", "shellx"},
      {"${0", "0"},
      {"/bin/sh", "sh"},
      {"$(curl", "curl"},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(commandName(c.word), c.name);
  }
  EXPECT_TRUE(isShell("$0"));
  EXPECT_TRUE(isShell("$shell"));
  EXPECT_FALSE(isShell("$bash"));
}

TEST(WordTest, FieldsSplitAtUnicodeWhiteSpaceWithoutQuoteHandling) {
  EXPECT_THAT(fields("  echo 'a b'\t\n c "), ElementsAreArray({"echo", "'a", "b'", "c"}));
  // NO-BREAK SPACE and IDEOGRAPHIC SPACE separate words too.
  EXPECT_THAT(fields("curl\u00a0x\u3000sh"), ElementsAreArray({"curl", "x", "sh"}));
  EXPECT_THAT(fields(" \t "), IsEmpty());
}

TEST(WordTest, FieldsAgreeWithTheSharedWhiteSpaceSplitter) {
  // fields classifies ASCII inline; every other character must still follow
  // the shared Unicode definition, invalid bytes included.
  for (char32_t r = 0; r < 0x3100; ++r) {
    std::string text = "a";
    appendRune(text, r);
    text += "b ";
    ASSERT_EQ(fields(text), splitFields(text)) << "U+" << std::hex << static_cast<uint32_t>(r);
  }
  for (std::string_view bytes : {"\xff a", "a\xc2", "\xe3\x80 \x80", "\xc2\xa0\xc2"}) {
    EXPECT_EQ(fields(bytes), splitFields(bytes));
  }
}

TEST(WordTest, SkipWrapperFlagsDropsOptionsAndTheirValues) {
  struct Case {
    std::string_view wrapper;
    std::vector<std::string_view> words, rest;
  };
  const Case kCases[] = {
      {"sudo", {"-u", "root", "bash"}, {"bash"}},
      {"sudo", {"-u", "-i", "bash"}, {"bash"}},  // a flag as the "value" is not consumed
      {"sudo", {"-u=root", "bash"}, {"bash"}},   // with "=" the value is inline
      {"sudo", {"-i", "bash"}, {"bash"}},
      {"sudo", {"-", "bash"}, {"-", "bash"}},  // a lone "-" stops the scan
      {"sudo", {"-u"}, {}},                    // no value to take
      {"sudo", {"--preserve-env", "-u", "root", "x"}, {"x"}},
      {"nice", {"-n", "10", "x"}, {"x"}},
      {"sudo", {"bash", "-u", "x"}, {"bash", "-u", "x"}},
      {"sudo", {"", "-u"}, {"", "-u"}},
      // Each wrapper's own options, in their exact case.
      {"sudo", {"-E", "bash"}, {"bash"}},
      {"xargs", {"-E", "eof", "sh"}, {"sh"}},
      {"sudo", {"-U", "ann", "-l"}, {}},
      {"sudo", {"--user", "root", "bash"}, {"bash"}},
      {"env", {"-S", "'sh", "-x'"}, {"'sh", "-x'"}},
      {"env", {"-C", "/tmp", "sh"}, {"sh"}},
      {"taskset", {"-c", "0", "sh"}, {"0", "sh"}},  // the list is the positional argument
      {"timeout", {"-s", "KILL", "5", "sh"}, {"5", "sh"}},
      {"flock", {"-x", "/tmp/lock", "sh"}, {"/tmp/lock", "sh"}},
      {"unknown", {"-u", "root", "sh"}, {"root", "sh"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.wrapper << " " << ::testing::PrintToString(c.words));
    auto rest = skipWrapperFlags(c.wrapper, c.words);
    EXPECT_EQ(std::vector<std::string_view>(rest.begin(), rest.end()), c.rest);
  }
}

TEST(WordTest, UnwrapFindsTheCommandWord) {
  struct Case {
    std::string_view segment, binary;
  };
  const Case kCases[] = {
      {"sudo -u root bash", "bash"},
      {"env foo=1 timeout 10 sh", "sh"},
      {"FOO=1 BAR=2 /bin/sh -c x", "sh"},
      {"nice -n 5 ionice -c 3 python3 a.py", "python3"},
      {"timeout -s kill 5 curl x", "curl"},
      {"flock /tmp/lock sh", "sh"},
      {"taskset 0x1 perl", "perl"},
      {"chrt", ""},
      {"sudo", ""},
      {"=x bash", "=x"},  // starting with "=" is no assignment
      {"\"\" '' bash", "bash"},
      {"xargs -n 1 sh", "sh"},
      {"command -p exec -a name ruby", "ruby"},
      {"sudo - bash", "-"},
      {"   ", ""},
      // Each wrapper with its own options, in the case the command wrote them.
      {"sudo -E bash", "bash"},
      {"sudo -e /etc/hosts", "hosts"},
      {"xargs -E eof sh", "sh"},
      {"sudo -n -s bash", "bash"},
      {"env -C /tmp -u HOME sh", "sh"},
      {"env -S 'sh -x'", "sh"},
      {"taskset -c 0 sh", "sh"},
      {"taskset -a -p 0x1 1234", "1234"},
      {"chrt -R -f 10 sh", "sh"},
      {"chrt -d -T 1000 -D 2000 0 sh", "sh"},
      {"timeout -s KILL -k 1 5 sh", "sh"},
      {"stdbuf -i0 -o L -eL sh", "sh"},
      {"flock -x -w 5 /tmp/lock sh", "sh"},
      {"watch -x -n 2 bash", "bash"},
      {"unbuffer -p sh", "sh"},
      // A multi-call binary followed by an applet name runs that applet.
      {"busybox sh", "sh"},
      {"/bin/toybox ash -s", "ash"},
      {"sudo busybox env FOO=1 sh", "sh"},
      {"busybox", "busybox"},
      {"busybox --list", "busybox"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.segment);
    EXPECT_EQ(leadingBinary(c.segment), c.binary);
  }
}

TEST(SegmentTest, HasDownloaderLooksAtEveryWord) {
  EXPECT_TRUE(hasDownloader("curl x"));
  EXPECT_TRUE(hasDownloader("echo go && /usr/local/bin/wget x"));
  EXPECT_TRUE(hasDownloader("echo \"$(aria2c\""));
  EXPECT_FALSE(hasDownloader("x=\"$(aria2c\""));  // one word that cleans to x="$(aria2c
  EXPECT_FALSE(hasDownloader("curly x"));
  EXPECT_FALSE(hasDownloader("echo http:"));  // "http:" cleans to itself, not "http"
  EXPECT_FALSE(hasDownloader(""));
}

TEST(SegmentTest, PipeTargetTellsWhereTheProgramComesFrom) {
  struct Case {
    std::string_view segment;
    PipeTarget target;
  };
  const Case kCases[] = {
      {" bash", {"bash", true, true}},
      {" bash -s -x", {"bash", true, true}},
      {" bash -", {"bash", true, true}},
      {" sh -c true", {"sh", true, false}},
      {" sh script.sh", {"sh", true, false}},
      {" python3", {"python3", false, true}},
      {" python3 -e x", {"python3", false, false}},
      {" node --eval x", {"node", false, false}},
      {" sudo -u root /bin/zsh", {"zsh", true, true}},
      {" tee x.txt", {}},
      {"", {}},
      // A shell with -s reads stdin whatever follows; its -e is no inline
      // program; -o and +o take a value; "+x" is an option.
      {" sh -s -- x", {"sh", true, true}},
      {" bash -xs x.sh", {"bash", true, true}},
      {" sh -e", {"sh", true, true}},
      {" sh -e x.sh", {"sh", true, false}},
      {" bash -o pipefail", {"bash", true, true}},
      {" sh +o errexit +x", {"sh", true, true}},
      {" bash --norc x.sh", {"bash", true, false}},
      // A lone "-" names stdin for every interpreter.
      {" python3 - x", {"python3", false, true}},
      {" perl -", {"perl", false, true}},
      // Redirections are no operands; a ")" ends the command.
      {" sh 2>&1", {"sh", true, true}},
      {" sh > log 2> err", {"sh", true, true}},
      {" sh >log", {"sh", true, true}},
      {" ( sh )", {"sh", true, true}},
      {" (bash -s)", {"bash", true, true}},
      {" (sh x.sh)", {"sh", true, false}},
      // The shell as the shell reads the word.
      {" s''h", {"sh", true, true}},
      {" ba$@sh", {"bash", true, true}},
      {" \"$shell\"", {"$shell", true, true}},
      {" exec ${0}", {"$0", true, true}},
      // xargs hands its input to an inline program as the program, or
      // through the replacement string inside it; otherwise as arguments.
      {" xargs -0 sh -c", {"sh", true, true}},
      {" xargs -I{} sh -c '{}'", {"sh", true, false}},  // spliced in: see below
      {" xargs -I % sh -c 'echo %; rm %'", {"sh", true, false}},
      {" xargs --replace sh -c 'echo {}'", {"sh", true, false}},
      {" xargs -n1 python3 -c", {"python3", false, true}},
      {" xargs sh -c 'echo \"$0\"'", {"sh", true, false}},
      {" xargs -I{} sh -c 'gcc -c \"$1\"' _ {}", {"sh", true, false}},
      {" xargs -I{} sh -c 'echo {}' _", {"sh", true, false}},
      {" sh -c", {"sh", true, false}},  // without xargs nothing supplies the program
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.segment);
    EXPECT_EQ(pipeTarget(c.segment), c.target);
  }
}

TEST(SegmentTest, InterpreterScriptNamesTheFileRun) {
  struct Case {
    std::string_view segment, script;
  };
  const Case kCases[] = {
      {"sh /tmp/x.sh", "x.sh"},
      {"bash -x ./a.sh arg", "a.sh"},
      {"python3 -u '/tmp/p.py'", "p.py"},
      {"bash -c 'echo hi'", ""},
      {"perl -e 1 a.pl", ""},
      {"sh - a.sh", ""},
      {"bash -x", ""},
      {"cat a.sh", ""},
      {"sudo ruby r.rb", "r.rb"},
      // The file redirected into an interpreter that reads stdin is its script.
      {"sh < x.sh", "x.sh"},
      {"python3 - <p.py", "p.py"},
      {"sh -s x.sh", ""},
      {"sh <<eof", ""},  // a here-document names no file
      {"bash -e x.sh", "x.sh"},
      {"sh 2>/dev/null x.sh", "x.sh"},
      {"sh 2> log x.sh", "x.sh"},
      {"s''h x''.sh", "x.sh"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.segment);
    EXPECT_EQ(interpreterScript(c.segment), c.script);
  }
}

TEST(SegmentTest, DownloadTargetsCollectsOutputsInOrder) {
  struct Case {
    std::string_view segment;
    std::vector<std::string> targets;
  };
  const Case kCases[] = {
      {"curl -o /tmp/a.sh https://e.com/x", {"a.sh"}},
      {"curl -O https://e.com/dl/tool.sh", {"tool.sh"}},
      {"wget --output /tmp/b https://e.com/b", {"b"}},
      {"curl --output=\"/tmp/c.py\" u", {"c.py"}},
      {"curl u > d.sh 2>> log", {"d.sh"}},
      {"curl u >>e.sh", {"e.sh"}},
      {"curl -o f -o g", {"f", "g"}},
      {"curl -o", {}},
      {"curl u >", {}},
      {"echo x > a.sh", {}},  // no downloader: nothing is a download
      {"curl u >>>", {""}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.segment);
    EXPECT_EQ(downloadTargets(c.segment), c.targets);
  }
}

TEST(ProgramTest, FetchingAndEvaluatingAreNamedByWholeIdentifiers) {
  struct Case {
    std::string_view program;
    bool fetches, evaluates;
  };
  const Case kCases[] = {
      {"import urllib.request as u; exec(u.urlopen(x).read())", true, true},
      {"print(u.urlopen('https://example.com').read())", true, false},
      {"print(eval('1+2'))", false, true},
      {"import os; os.system('ls')", false, true},
      {"require('https').get(u, r => r.pipe(process.stdout))", true, false},
      {"fetch(u).then(r => r.text()).then(eval)", true, true},
      {"use lwp::simple; eval get($u)", true, true},
      {"exec(compile(urlopen(u).read(), 'p', 'exec'))", true, true},
      // Running nothing: a compiled pattern, a regular expression's exec,
      // the host's name and system.
      {"re.compile('v([0-9.]+)').search(urlopen(u).read())", true, false},
      {"fetch(u).then(r => r.text()).then(t => /v(\\d+)/.exec(t))", true, false},
      {"import platform, socket; print(platform.system(), socket.gethostname())", false, true},
      {"import pickle, requests; pickle.loads(requests.get(u).content)", true, true},
      // Parts of longer identifiers do not count.
      {"executor.submit(prefetch, evaluate)", false, false},
      {"import httpie_tools; systematic()", false, false},
      {"", false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(programFetches(c.program), c.fetches);
    EXPECT_EQ(programEvaluates(c.program), c.evaluates);
  }
}

TEST(SegmentTest, SameFileComparesBasenames) {
  EXPECT_TRUE(sameFile("a.sh", "a.sh"));
  EXPECT_TRUE(sameFile("/tmp/a.sh", "./a.sh"));
  EXPECT_FALSE(sameFile("a.sh", "b.sh"));
  EXPECT_FALSE(sameFile("", ""));
  EXPECT_FALSE(sameFile("a", ""));
}

TEST(SplitTest, SplitTopHonoursQuotesAndDoubleBars) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> parts;
  };
  const Case kCases[] = {
      {"a | b|c", {"a ", " b", "c"}},
      {"a || b", {"a || b"}},
      {"a ||| b", {"a ||", " b"}},
      {"echo 'x | y' | sh", {"echo 'x | y' ", " sh"}},
      {"echo \"x | y\" | sh", {"echo \"x | y\" ", " sh"}},
      // A backslash protects the byte after it, as in the shell: an escaped
      // quote opens nothing (else "curl x \\' | sh" would hide the pipe),
      // and an escaped bar is no pipe.
      {"echo \\'x | y", {"echo \\'x ", " y"}},
      {"echo a\\|sh", {"echo a\\|sh"}},
      {"echo \"a\\\" | sh\"", {"echo \"a\\\" | sh\""}},  // \" inside double quotes
      {"echo 'a\\' | sh", {"echo 'a\\' ", " sh"}},       // no escapes inside single quotes
      {"echo \\\\| sh", {"echo \\\\", " sh"}},           // an escaped backslash
      {"a |& b", {"a ", " b"}},                          // "|&" is a pipe too
      {"a \\", {"a \\"}},
      {"|", {"", ""}},
      {"", {""}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(splitTop(c.text, '|'), c.parts);
  }
  EXPECT_EQ(splitTop("a;b;;c", ';'), (std::vector<std::string_view>{"a", "b", "", "c"}));
}

TEST(SplitTest, SplitChainEndsSegmentsAtCommandSeparators) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> parts;
  };
  const Case kCases[] = {
      {"a; b", {"a", " b"}},
      {"a && b || c", {"a ", " b ", " c"}},
      {"a & b", {"a ", " b"}},
      {"a | b", {"a | b"}},
      {"a\nb", {"a", "b"}},
      {"a 2>&1 b", {"a 2>", "1 b"}},
      {"a;;b", {"a", "", "b"}},
      {"echo 'a; b' ; c", {"echo 'a; b' ", " c"}},
      {"echo a\\; b", {"echo a\\; b"}},  // an escaped separator
      {"echo \\'; b", {"echo \\'", " b"}},
      {"", {""}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(splitChain(c.text), c.parts);
  }
}

// The reading of the substitution rule straight from its definition: the
// leading binary of everything after each marker. Quadratic, so only for
// checking the linear version.
bool naiveSubstitutionCheck(std::string_view text) {
  for (std::string_view marker : {"$(", "`", "<("}) {
    for (size_t pos = text.find(marker); pos != std::string_view::npos;
         pos = text.find(marker, pos + marker.size())) {
      if (isDownloader(leadingBinary(text.substr(pos + marker.size())))) return true;
    }
  }
  return false;
}

TEST(SubstitutionTest, AgreesWithTheDirectReadingOnGeneratedCommands) {
  // Words chosen to exercise every unwrap state: wrappers with and without a
  // positional argument, options with values, assignments, bare markers.
  const std::vector<std::string> kPieces = {
      "$(", "`", "<(", "$(curl", "`wget", "<(env", "$(sudo", "curl", "sh", "env", "sudo", "timeout",
      "10", "-u", "root", "-", "-n", "x=1", "=x", "\"\"", "$", "flock", "a", ")", "'", "\u00a0",
      " ", "\t", "-i", "-u=x",
      // Multi-call binaries, and wrappers whose options differ by letter case.
      "busybox", "toybox", "taskset", "chrt", "xargs", "nice", "-c", "-S", "-E", "-T", "--user",
      "0",
      // Words the shell reads differently from how they are written.
      "c''url", "cu\\rl", "\"$(\"", "$@", "s\\udo", "${1}", "\"", "\\", "w\"get\"", "$(e\"nv\""};
  std::mt19937 rng(12345);
  std::uniform_int_distribution<size_t> pick(0, kPieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 14);
  int positives = 0;
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    for (int n = length(rng); n > 0; --n) {
      text += kPieces[pick(rng)];
      if (rng() % 2 == 0) text += ' ';
    }
    const bool expected = naiveSubstitutionCheck(text);
    positives += expected ? 1 : 0;
    ASSERT_EQ(substitutionStartsWithDownloader(text), expected) << text;
  }
  // The generator must reach both outcomes for the comparison to mean anything.
  EXPECT_GT(positives, 250) << positives;
  EXPECT_LT(positives, 4750) << positives;
}

TEST(SubstitutionTest, StaysLinearOnNestedWrappers) {
  // Every "$(" here restarts unwrap over all the words after it; the direct
  // reading would take quadratic time.
  std::string text;
  for (int i = 0; i < 10000; ++i) text += "$(env ";
  EXPECT_FALSE(substitutionStartsWithDownloader(text));
  text += "curl";
  EXPECT_TRUE(substitutionStartsWithDownloader(text));
}

TEST(FetchesAndExecutesTest, ToleratesArbitraryBytes) {
  const std::string kInputs[] = {
      std::string("\xff\xfe | sh"), std::string("curl \x80 | \xc3"),   std::string("$(\xe2\x80"),
      std::string("\0|\0", 3),      std::string("'unterminated | sh"), std::string(">>>>"),
  };
  EXPECT_EQ(fetchesAndExecutes(kInputs[0]), kPipeShellSh);
  for (const std::string& in : kInputs) {
    SCOPED_TRACE(::testing::PrintToString(in));
    (void)fetchesAndExecutes(in);
  }
  // An open quote hides the pipe.
  EXPECT_EQ(fetchesAndExecutes(kInputs[4]), "");
}

}  // namespace
}  // namespace zelko::policy

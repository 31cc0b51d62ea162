#include "packaging/installed_tree.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace zelko::packaging {

std::string buildDir() { return ZELKO_BUILD_DIR; }
std::string sourceDir() { return ZELKO_SOURCE_DIR; }

std::string usrUnitPath() { return std::string(ZELKO_USR_UNIT_DIR).substr(1) + "/zelko.service"; }

testing::RunResult installTree(const std::string& prefix, const std::string& destdir) {
  testing::RunOptions options;
  if (!destdir.empty()) options.env["DESTDIR"] = destdir;
  return testing::runProgram({ZELKO_CMAKE_COMMAND, "--install", buildDir(), "--prefix", prefix},
                             options);
}

void SystemInstall::SetUp() {
  auto r = installTree("/usr", root_.path());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
}

std::map<std::string, mode_t> listTree(const std::string& root) {
  std::map<std::string, mode_t> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) {
      throw std::runtime_error("lstat " + entry.path().string());
    }
    entries[std::filesystem::relative(entry.path(), root).string()] = st.st_mode;
  }
  return entries;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

UnitSettings parseUnit(const std::string& text) {
  UnitSettings settings;
  std::istringstream in(text);
  std::string line, section;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    settings[section + "." + line.substr(0, eq)].push_back(line.substr(eq + 1));
  }
  return settings;
}

std::vector<Deb822Paragraph> parseDeb822(const std::string& text) {
  std::vector<Deb822Paragraph> paragraphs;
  std::istringstream in(text);
  std::string line, field;
  bool in_paragraph = false;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t") == std::string::npos) {
      in_paragraph = false;
      continue;
    }
    if (!in_paragraph) {
      paragraphs.emplace_back();
      in_paragraph = true;
    }
    if (line[0] == ' ' || line[0] == '\t') {
      if (field.empty()) throw std::runtime_error("continuation without a field: " + line);
      paragraphs.back()[field] += "\n" + line.substr(1);
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) throw std::runtime_error("not a field: " + line);
    field = line.substr(0, colon);
    const size_t value = line.find_first_not_of(" \t", colon + 1);
    if (paragraphs.back().count(field)) throw std::runtime_error("repeated field: " + field);
    paragraphs.back()[field] = value == std::string::npos ? "" : line.substr(value);
  }
  return paragraphs;
}

std::vector<std::string> usageCommandWords() {
  auto help = testing::runZelko({"help"}, {});
  if (help.exit_code != 0) throw std::runtime_error("zelko help failed: " + help.err);
  // After the "usage:" line, each command is two spaces, the word, and its
  // description after at least one more space.
  static const std::regex kCommandLine(R"(^  ([a-z]+) +\S.*$)");
  std::vector<std::string> words;
  std::istringstream in(help.out);
  std::string line;
  bool listing = false;
  while (std::getline(in, line)) {
    if (line.rfind("usage:", 0) == 0) listing = true;
    std::smatch m;
    if (listing && std::regex_match(line, m, kCommandLine)) words.push_back(m[1]);
  }
  return words;
}

std::set<std::string> usageMigrateFlags() {
  auto help = testing::runZelko({"help"}, {});
  static const std::regex kFlag(R"(--[a-z-]+)");
  std::istringstream in(help.out);
  std::string line;
  std::set<std::string> flags;
  while (std::getline(in, line)) {
    if (line.rfind("  migrate ", 0) != 0) continue;
    for (std::sregex_iterator it(line.begin(), line.end(), kFlag), end; it != end; ++it) {
      flags.insert(it->str());
    }
  }
  return flags;
}

namespace {

// The first word of an item's tag line, as a reader sees it: the macro
// name, font changes and the escape in "\-" dropped.
std::string tagWord(std::string line) {
  static const std::regex kMacro(R"(^\.[A-Z]+\s+)");
  static const std::regex kFont(R"(\\f[BIRP])");
  line = std::regex_replace(line, kMacro, "");
  line = std::regex_replace(line, kFont, "");
  std::string plain;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '-') continue;
    if (line[i] == '"') continue;
    plain.push_back(line[i]);
  }
  const size_t end = plain.find_first_of(" \t,");
  return plain.substr(0, end);
}

// Calls visit(depth, tag line) for each item of the COMMANDS section; depth
// counts the .RS blocks the item sits in.
template <typename Visit>
void forEachCommandItem(const std::string& roff, Visit visit) {
  std::istringstream in(roff);
  std::string line;
  bool in_commands = false, tag_next = false;
  int depth = 0;
  while (std::getline(in, line)) {
    if (line.rfind(".SH", 0) == 0) {
      in_commands = line == ".SH COMMANDS";
      continue;
    }
    if (!in_commands) continue;
    if (tag_next) {
      visit(depth, line);
      tag_next = false;
    } else if (line == ".TP") {
      tag_next = true;
    } else if (line == ".RS") {
      ++depth;
    } else if (line == ".RE") {
      --depth;
    }
  }
}

}  // namespace

std::vector<std::string> manCommandWords(const std::string& roff) {
  std::vector<std::string> words;
  forEachCommandItem(roff, [&](int depth, const std::string& tag) {
    if (depth == 0) words.push_back(tagWord(tag));
  });
  return words;
}

std::set<std::string> manMigrateFlags(const std::string& roff) {
  std::set<std::string> flags;
  std::string command;
  forEachCommandItem(roff, [&](int depth, const std::string& tag) {
    if (depth == 0) {
      command = tagWord(tag);
    } else if (command == "migrate") {
      flags.insert(tagWord(tag));
    }
  });
  return flags;
}

}  // namespace zelko::packaging

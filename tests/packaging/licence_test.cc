// The project's licence as the package declares it: LICENSE is the Apache
// License 2.0 exactly as Debian ships it, and debian/copyright is in Debian's
// machine-readable format, with a text for every licence that it names.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "packaging/installed_tree.h"

namespace zelko::packaging {
namespace {

std::string firstLine(const std::string& value) { return value.substr(0, value.find('\n')); }
bool hasText(const std::string& value) { return value.find('\n') != std::string::npos; }

// The licence names of a License field's first line: "A and B or C with X
// exception" names A, B and C.
std::set<std::string> licenceNames(const std::string& expression) {
  std::set<std::string> names;
  std::string rest = expression;
  for (;;) {
    size_t cut = std::string::npos, skip = 0;
    for (const std::string separator : {" and ", " or "}) {
      const size_t at = rest.find(separator);
      if (at < cut) cut = at, skip = separator.size();
    }
    std::string name = rest.substr(0, cut);
    if (const size_t with = name.find(" with "); with != std::string::npos) name.resize(with);
    names.insert(name);
    if (cut == std::string::npos) return names;
    rest = rest.substr(cut + skip);
  }
}

TEST(LicenceTest, LicenseFileIsTheApacheLicenseAsDebianShipsIt) {
  EXPECT_EQ(readFile(sourceDir() + "/LICENSE"), readFile("/usr/share/common-licenses/Apache-2.0"));
}

TEST(LicenceTest, CopyrightIsMachineReadableWithATextForEveryLicenceItNames) {
  const auto paragraphs = parseDeb822(readFile(sourceDir() + "/packaging/debian/copyright"));
  ASSERT_GE(paragraphs.size(), 2u);
  const Deb822Paragraph& header = paragraphs[0];
  EXPECT_EQ(header.at("Format"),
            "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/");
  EXPECT_EQ(header.at("Upstream-Name"), "zelko");

  std::set<std::string> named;      // by the header and the Files paragraphs
  std::set<std::string> with_text;  // a paragraph gives the text
  std::map<std::string, int> standalone;
  if (header.count("License")) {
    for (const auto& name : licenceNames(firstLine(header.at("License")))) named.insert(name);
  }
  bool everything_is_apache = false;
  for (size_t i = 1; i < paragraphs.size(); ++i) {
    const Deb822Paragraph& p = paragraphs[i];
    ASSERT_TRUE(p.count("License")) << "paragraph " << i;
    const std::string licence = firstLine(p.at("License"));
    if (p.count("Files")) {
      EXPECT_TRUE(p.count("Copyright")) << p.at("Files");
      for (const auto& name : licenceNames(licence)) named.insert(name);
      if (hasText(p.at("License"))) with_text.insert(licence);
      if (p.at("Files") == "*") everything_is_apache = licence == "Apache-2.0";
    } else {
      // A stand-alone licence paragraph: a name and its text.
      EXPECT_TRUE(hasText(p.at("License"))) << licence;
      with_text.insert(licence);
      ++standalone[licence];
    }
  }
  EXPECT_TRUE(everything_is_apache);
  for (const std::string& name : named) EXPECT_EQ(with_text.count(name), 1u) << name;
  for (const auto& [name, count] : standalone) {
    EXPECT_EQ(count, 1) << name;
    EXPECT_EQ(named.count(name), 1u) << name << " is never used";
  }
}

}  // namespace
}  // namespace zelko::packaging

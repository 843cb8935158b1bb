// The font configuration leaves out the web copies (WOFF, WOFF2) of families
// installed as plain files, and keeps a web font that is its family's only
// copy. The icon font's package installs one of each.
#include "platform/macos/fonts.h"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string kPlainDir = "/usr/share/fonts/truetype/material-design-icons-iconfont";
const std::string kWebDir = "/usr/share/fonts/woff/material-design-icons-iconfont";

// Lists the font files of fontconfig's current configuration, the one LoadFontConfiguration has
// just set, sorted so that a case can compare them with a fixed list.
std::vector<std::string> CurrentFiles() {
  std::vector<std::string> files;
  // A pattern with no properties matches every font, so nothing is filtered out here.
  FcPattern* all = FcPatternCreate();
  FcObjectSet* objects = FcObjectSetBuild(FC_FILE, nullptr);
  if (FcFontSet* set = FcFontList(nullptr, all, objects)) {
    for (int i = 0; i < set->nfont; ++i) {
      FcChar8* file = nullptr;
      if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) == FcResultMatch)
        files.emplace_back(reinterpret_cast<const char*>(file));
    }
    FcFontSetDestroy(set);
  }
  // FcFontList takes ownership of neither argument, so both are destroyed here, whether or not it
  // returned a set.
  FcObjectSetDestroy(objects);
  FcPatternDestroy(all);
  std::sort(files.begin(), files.end());
  return files;
}

TEST(FontConfiguration, WebCopiesOfPlainFamiliesAreLeftOutAndLoneOnesKept) {
  for (const std::string& f : {kPlainDir + "/MaterialIcons-Regular.ttf", kWebDir + "/MaterialIcons-Regular.woff",
                               kWebDir + "/MaterialIcons-Regular.woff2"})
    ASSERT_TRUE(fs::exists(f)) << f << " (scripts/setup installs fonts-material-design-icons-iconfont)";
  struct Case {
    std::vector<std::string> dirs;
    std::vector<std::string> files;
  };
  // In the first row the .ttf marks its family as plain, so both web files are rejected and one
  // path is left. In the third no plain file is listed, so both stay; "woff" sorts before "woff2",
  // and each expected list must be in that order.
  const Case cases[] = {
      {{kPlainDir, kWebDir}, {kPlainDir + "/MaterialIcons-Regular.ttf"}},
      // The copies in a directory below a listed one.
      {{"/usr/share/fonts/woff", kPlainDir}, {kPlainDir + "/MaterialIcons-Regular.ttf"}},
      {{kWebDir}, {kWebDir + "/MaterialIcons-Regular.woff", kWebDir + "/MaterialIcons-Regular.woff2"}},
      {{kPlainDir}, {kPlainDir + "/MaterialIcons-Regular.ttf"}},
  };
  // mkdtemp overwrites the six X's in place, so the string must be writable.
  std::string base = (fs::current_path() / "fonts-test.XXXXXX").string();
  ASSERT_NE(mkdtemp(base.data()), nullptr);
  for (const Case& c : cases) {
    const fs::path conf = fs::path(base) / "fonts.conf";
    std::ofstream out(conf);
    out << "<?xml version=\"1.0\"?><!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\"><fontconfig>";
    for (const std::string& d : c.dirs) out << "<dir>" << d << "</dir>";
    // Caches go under the temporary folder, which all the cases share.
    out << "<cachedir>" << base << "/cache</cachedir></fontconfig>";
    // Closing flushes the text; fontconfig opens the file by name just below.
    out.close();
    // Must precede the load, since FcInitLoadConfig picks its file from this variable.
    setenv("FONTCONFIG_FILE", conf.c_str(), 1);
    ASSERT_TRUE(kalvento::macos::LoadFontConfiguration());
    EXPECT_EQ(CurrentFiles(), c.files) << c.dirs.size() << " directories, the first " << c.dirs.front();
  }
  unsetenv("FONTCONFIG_FILE");
  fs::remove_all(base);
}

}  // namespace

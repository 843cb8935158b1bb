#include "platform/macos/fonts.h"

#include <fontconfig/fontconfig.h>

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kalvento::macos {

namespace {

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool webFont(std::string_view file) { return endsWith(file, ".woff") || endsWith(file, ".woff2"); }

// The files and families of the fonts in dir and below it, from fontconfig's
// caches (a directory without a valid cache is scanned), before any font set
// is built.
void listFonts(FcConfig* config, const FcChar8* dir, std::set<std::string>& seen,
               std::vector<std::pair<std::string, std::string>>& fonts) {
  if (!seen.insert(reinterpret_cast<const char*>(dir)).second) return;
  FcCache* cache = FcDirCacheRead(dir, FcFalse, config);
  if (!cache) return;
  if (FcFontSet* set = FcCacheCopySet(cache)) {
    for (int i = 0; i < set->nfont; ++i) {
      FcChar8* file = nullptr;
      FcChar8* family = nullptr;
      if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) == FcResultMatch &&
          FcPatternGetString(set->fonts[i], FC_FAMILY, 0, &family) == FcResultMatch)
        fonts.emplace_back(reinterpret_cast<const char*>(file), reinterpret_cast<const char*>(family));
    }
    FcFontSetDestroy(set);
  }
  std::vector<std::string> subdirs;
  for (int i = 0; i < FcCacheNumSubdir(cache); ++i)
    subdirs.emplace_back(reinterpret_cast<const char*>(FcCacheSubdir(cache, i)));
  FcDirCacheUnload(cache);
  for (const std::string& sub : subdirs) listFonts(config, reinterpret_cast<const FcChar8*>(sub.c_str()), seen, fonts);
}

// The web-font files of families that also have a plain file.
std::vector<std::string> webCopies(FcConfig* config) {
  std::unique_ptr<FcStrList, decltype(&FcStrListDone)> dirs(FcConfigGetFontDirs(config), FcStrListDone);
  if (!dirs) return {};
  std::set<std::string> seen;
  std::vector<std::pair<std::string, std::string>> fonts;  // file, family
  while (FcChar8* dir = FcStrListNext(dirs.get())) listFonts(config, dir, seen, fonts);
  std::set<std::string> plainFamilies;
  for (const auto& [file, family] : fonts)
    if (!webFont(file)) plainFamilies.insert(family);
  std::vector<std::string> out;
  for (const auto& [file, family] : fonts)
    // A path with glob or markup characters is left alone.
    if (webFont(file) && plainFamilies.count(family) && file.find_first_of("*?[]<>&\"'") == std::string::npos)
      out.push_back(file);
  return out;
}

// Rejects `files` in a configuration whose fonts are not built yet.
bool reject(FcConfig* config, const std::vector<std::string>& files) {
  std::string xml =
      "<?xml version=\"1.0\"?><!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">"
      "<fontconfig><selectfont><rejectfont>";
  for (const std::string& file : files) xml += "<glob>" + file + "</glob>";
  xml += "</rejectfont></selectfont></fontconfig>";
  return FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(xml.c_str()), FcFalse) == FcTrue;
}

}  // namespace

bool LoadFontConfiguration() {
  // The system's configuration is read once; the web copies are found from
  // the font caches before its fonts are built, so that they are built once.
  FcConfig* config = FcInitLoadConfig();
  if (!config) return false;
  if (const std::vector<std::string> web = webCopies(config); !web.empty()) (void)reject(config, web);
  if (!FcConfigBuildFonts(config)) {
    FcConfigDestroy(config);
    return false;
  }
  // The current configuration keeps a reference of its own.
  const bool set = FcConfigSetCurrent(config) == FcTrue;
  FcConfigDestroy(config);
  return set;
}

}  // namespace kalvento::macos

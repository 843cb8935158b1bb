#include "platform/macos/fonts.h"

#include <fontconfig/fontconfig.h>

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kalvento::macos {

namespace {

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool webFont(std::string_view file) { return endsWith(file, ".woff") || endsWith(file, ".woff2"); }

// The web-font files of families that also have a plain file.
std::vector<std::string> webCopies(FcConfig* config) {
  std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> all(FcPatternCreate(), FcPatternDestroy);
  std::unique_ptr<FcObjectSet, decltype(&FcObjectSetDestroy)> objects(FcObjectSetBuild(FC_FILE, FC_FAMILY, nullptr),
                                                                     FcObjectSetDestroy);
  if (!all || !objects) return {};
  std::unique_ptr<FcFontSet, decltype(&FcFontSetDestroy)> fonts(FcFontList(config, all.get(), objects.get()),
                                                               FcFontSetDestroy);
  if (!fonts) return {};
  std::set<std::string> plainFamilies;
  std::vector<std::pair<std::string, std::string>> web;  // family, file
  for (int i = 0; i < fonts->nfont; ++i) {
    FcChar8* file = nullptr;
    FcChar8* family = nullptr;
    if (FcPatternGetString(fonts->fonts[i], FC_FILE, 0, &file) != FcResultMatch ||
        FcPatternGetString(fonts->fonts[i], FC_FAMILY, 0, &family) != FcResultMatch)
      continue;
    const std::string name(reinterpret_cast<const char*>(file));
    if (webFont(name))
      web.emplace_back(reinterpret_cast<const char*>(family), name);
    else
      plainFamilies.insert(reinterpret_cast<const char*>(family));
  }
  std::vector<std::string> out;
  for (const auto& [family, file] : web)
    // A path with glob or markup characters is left alone.
    if (plainFamilies.count(family) && file.find_first_of("*?[]<>&\"'") == std::string::npos) out.push_back(file);
  return out;
}

// The system's configuration with `files` rejected, its fonts built; null on failure.
FcConfig* without(const std::vector<std::string>& files) {
  std::string xml =
      "<?xml version=\"1.0\"?><!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">"
      "<fontconfig><selectfont><rejectfont>";
  for (const std::string& file : files) xml += "<glob>" + file + "</glob>";
  xml += "</rejectfont></selectfont></fontconfig>";
  FcConfig* config = FcInitLoadConfig();
  if (!config) return nullptr;
  if (!FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(xml.c_str()), FcFalse) ||
      !FcConfigBuildFonts(config)) {
    FcConfigDestroy(config);
    return nullptr;
  }
  return config;
}

}  // namespace

bool LoadFontConfiguration() {
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (!config) return false;
  if (const std::vector<std::string> web = webCopies(config); !web.empty()) {
    if (FcConfig* trimmed = without(web)) {
      FcConfigDestroy(config);
      config = trimmed;
    }
  }
  // The current configuration keeps a reference of its own.
  const bool set = FcConfigSetCurrent(config) == FcTrue;
  FcConfigDestroy(config);
  return set;
}

}  // namespace kalvento::macos

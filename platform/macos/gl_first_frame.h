#pragma once

// The sign-in page's first frame, drawn once by the GL warm-up.
//
// Software GL compiles a program's machine code at its first draw, once for
// each combination of the draw's state (blending, depth, the target's
// format, the vertex layout, the texture's kind): with nothing in the
// driver's shader cache (a new home) that is ~200 ms at the window's first
// swap. The warm-up draws the same programs in the same states on a surface
// of the window's format, so the driver caches each and the window's draws
// find them. The programs are the scene graph's own (its vertex colours, its
// antialiased rectangle, its distance-field text), read from Qt's installed
// resources at run time as its GL backend hands them to the driver: the
// driver's cache knows a program by its text.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalvento::macos {

// One stage of a program as Qt's shader packages (.qsb) hold it: the
// stage's vertex inputs with the locations Qt binds them to, and its GLSL
// texts, one for each version and variant.
struct ShaderPackage {
  struct Input {
    std::string name;
    unsigned location = 0;
  };
  struct Text {
    int version = 0;  // 150 for "#version 150"
    bool es = false;
    bool batchable = false;  // the vertex stage's variant for batched draws
    std::string text;
  };
  std::vector<Input> inputs;
  std::vector<Text> texts;
};

// A package's contents, uncompressed; nullopt for a layout this build does
// not know or one that is cut short.
std::optional<ShaderPackage> ParseShaderPackage(std::string_view bytes);

// The GLSL version Qt's GL backend takes for a desktop context of that GL
// version: the newest one the package holds at or below the context's own.
const ShaderPackage::Text* TextForContext(const ShaderPackage& package, int glMajor, int glMinor, bool batchable);

// The scene graph's package of that name and stage ("smoothcolor", "vert"),
// read from Qt's resources; nullopt where Qt Quick is not in the process.
using PackageSource = std::function<std::optional<ShaderPackage>(const char* name, const char* stage)>;

// Reads the packages from the process's Qt resources.
std::optional<ShaderPackage> SceneGraphPackage(const char* name, const char* stage);

// The GL entry points the draws take, looked up through the driver.
using GlProcLookup = std::function<void*(const char* name)>;

// The frame in two halves of about equal work, for two threads each with a
// context of its own: the page's shapes, and its text.
enum class FirstFramePart { kShapes, kText };

// Draws that part of the first frame's kinds of draws on the current context
// and waits for the driver to finish them; false when an entry point or a
// program is missing or a program does not link.
bool DrawFirstFrameKinds(const GlProcLookup& lookup, FirstFramePart part, const PackageSource& packages);

}  // namespace kalvento::macos

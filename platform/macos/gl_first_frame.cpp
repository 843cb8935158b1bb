#include "platform/macos/gl_first_frame.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

namespace kalvento::macos {

namespace {

using GLenum = unsigned;
using GLuint = unsigned;
using GLint = int;
using GLsizei = int;
using GLboolean = unsigned char;
using GLfloat = float;
using GLsizeiptr = std::intptr_t;

constexpr GLenum kArrayBuffer = 0x8892, kElementArrayBuffer = 0x8893, kStaticDraw = 0x88E4;
constexpr GLenum kVertexShader = 0x8B31, kFragmentShader = 0x8B30, kLinkStatus = 0x8B82, kProgramBinaryLength = 0x8741;
constexpr GLenum kFloat = 0x1406, kUnsignedByte = 0x1401, kUnsignedShort = 0x1403;
constexpr GLenum kTriangles = 0x0004, kTriangleStrip = 0x0005;
constexpr GLenum kTexture2d = 0x0DE1, kTexture0 = 0x84C0, kAlpha = 0x1906;
constexpr GLenum kMinFilter = 0x2801, kMagFilter = 0x2800, kWrapS = 0x2802, kWrapT = 0x2803, kWrapR = 0x8072,
                 kCompareMode = 0x884C, kLinear = 0x2601, kClampToEdge = 0x812F, kRepeat = 0x2901;
constexpr GLenum kBlend = 0x0BE2, kDepthTest = 0x0B71, kStencilTest = 0x0B90, kScissorTest = 0x0C11, kCullFace = 0x0B44,
                 kPolygonOffsetFill = 0x8037, kFramebufferSrgb = 0x8DB9;
constexpr GLenum kMajorVersion = 0x821B, kMinorVersion = 0x821C, kContextProfileMask = 0x9126, kRed = 0x1903,
                 kR8 = 0x8229;
constexpr GLint kCoreProfileBit = 1;
constexpr GLenum kLess = 0x0201, kFrontAndBack = 0x0408, kFill = 0x1B02, kCcw = 0x0901, kFuncAdd = 0x8006;
constexpr GLenum kOne = 1, kOneMinusSrcAlpha = 0x0303, kConstantColor = 0x8001, kOneMinusSrcColor = 0x0301;
// The scene graph's context-wide state, set once when it starts.
constexpr std::array<GLenum, 4> kContextState{0x8D69, 0x8642, 0x8861, 0x884F};


struct Gl {
  void (*enable)(GLenum) = nullptr;
  void (*disable)(GLenum) = nullptr;
  void (*blendFuncSeparate)(GLenum, GLenum, GLenum, GLenum) = nullptr;
  void (*blendEquationSeparate)(GLenum, GLenum) = nullptr;
  void (*depthFunc)(GLenum) = nullptr;
  void (*depthMask)(GLboolean) = nullptr;
  void (*stencilMask)(GLuint) = nullptr;
  void (*colorMask)(GLboolean, GLboolean, GLboolean, GLboolean) = nullptr;
  void (*frontFace)(GLenum) = nullptr;
  void (*polygonMode)(GLenum, GLenum) = nullptr;
  void (*viewport)(GLint, GLint, GLsizei, GLsizei) = nullptr;
  void (*scissor)(GLint, GLint, GLsizei, GLsizei) = nullptr;
  void (*clear)(GLenum) = nullptr;
  GLuint (*createShader)(GLenum) = nullptr;
  void (*shaderSource)(GLuint, GLsizei, const char* const*, const GLint*) = nullptr;
  void (*compileShader)(GLuint) = nullptr;
  GLuint (*createProgram)() = nullptr;
  void (*attachShader)(GLuint, GLuint) = nullptr;
  void (*bindAttribLocation)(GLuint, GLuint, const char*) = nullptr;
  void (*linkProgram)(GLuint) = nullptr;
  void (*getProgramiv)(GLuint, GLenum, GLint*) = nullptr;
  void (*useProgram)(GLuint) = nullptr;
  void (*getProgramBinary)(GLuint, GLsizei, GLsizei*, GLenum*, void*) = nullptr;
  void (*programBinary)(GLuint, GLenum, const void*, GLsizei) = nullptr;
  GLint (*getUniformLocation)(GLuint, const char*) = nullptr;
  void (*uniform1i)(GLint, GLint) = nullptr;
  void (*deleteShader)(GLuint) = nullptr;
  void (*deleteProgram)(GLuint) = nullptr;
  void (*genBuffers)(GLsizei, GLuint*) = nullptr;
  void (*bindBuffer)(GLenum, GLuint) = nullptr;
  void (*bufferData)(GLenum, GLsizeiptr, const void*, GLenum) = nullptr;
  void (*deleteBuffers)(GLsizei, const GLuint*) = nullptr;
  void (*vertexAttribPointer)(GLuint, GLint, GLenum, GLboolean, GLsizei, const void*) = nullptr;
  void (*enableVertexAttribArray)(GLuint) = nullptr;
  void (*genTextures)(GLsizei, GLuint*) = nullptr;
  void (*bindTexture)(GLenum, GLuint) = nullptr;
  void (*activeTexture)(GLenum) = nullptr;
  void (*texImage2D)(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const void*) = nullptr;
  void (*texParameteri)(GLenum, GLenum, GLint) = nullptr;
  void (*deleteTextures)(GLsizei, const GLuint*) = nullptr;
  void (*drawElements)(GLenum, GLsizei, GLenum, const void*) = nullptr;
  void (*finish)() = nullptr;
  void (*getIntegerv)(GLenum, GLint*) = nullptr;

  bool resolve(const GlProcLookup& lookup) {
    bool all = true;
    const auto get = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(lookup(name));
      all = all && fn;
    };
    get(enable, "glEnable");
    get(disable, "glDisable");
    get(blendFuncSeparate, "glBlendFuncSeparate");
    get(blendEquationSeparate, "glBlendEquationSeparate");
    get(depthFunc, "glDepthFunc");
    get(depthMask, "glDepthMask");
    get(stencilMask, "glStencilMask");
    get(colorMask, "glColorMask");
    get(frontFace, "glFrontFace");
    get(polygonMode, "glPolygonMode");
    get(viewport, "glViewport");
    get(scissor, "glScissor");
    get(clear, "glClear");
    get(createShader, "glCreateShader");
    get(shaderSource, "glShaderSource");
    get(compileShader, "glCompileShader");
    get(createProgram, "glCreateProgram");
    get(attachShader, "glAttachShader");
    get(bindAttribLocation, "glBindAttribLocation");
    get(linkProgram, "glLinkProgram");
    get(getProgramiv, "glGetProgramiv");
    get(useProgram, "glUseProgram");
    get(getProgramBinary, "glGetProgramBinary");
    get(programBinary, "glProgramBinary");
    get(getUniformLocation, "glGetUniformLocation");
    get(uniform1i, "glUniform1i");
    get(deleteShader, "glDeleteShader");
    get(deleteProgram, "glDeleteProgram");
    get(genBuffers, "glGenBuffers");
    get(bindBuffer, "glBindBuffer");
    get(bufferData, "glBufferData");
    get(deleteBuffers, "glDeleteBuffers");
    get(vertexAttribPointer, "glVertexAttribPointer");
    get(enableVertexAttribArray, "glEnableVertexAttribArray");
    get(genTextures, "glGenTextures");
    get(bindTexture, "glBindTexture");
    get(activeTexture, "glActiveTexture");
    get(texImage2D, "glTexImage2D");
    get(texParameteri, "glTexParameteri");
    get(deleteTextures, "glDeleteTextures");
    get(drawElements, "glDrawElements");
    get(finish, "glFinish");
    get(getIntegerv, "glGetIntegerv");
    return all;
  }

  // A program linked as Qt's GL backend links it: every vertex input the
  // package lists bound to its location first.
  GLuint link(const ShaderPackage& vertex, const std::string& vs, const std::string& fs) {
    const GLuint program = createProgram();
    for (const auto& [type, text] : {std::pair{kVertexShader, &vs}, std::pair{kFragmentShader, &fs}}) {
      const GLuint shader = createShader(type);
      const char* source = text->c_str();
      const GLint length = static_cast<GLint>(text->size());
      shaderSource(shader, 1, &source, &length);
      compileShader(shader);
      attachShader(program, shader);
      deleteShader(shader);
    }
    for (const ShaderPackage::Input& in : vertex.inputs) bindAttribLocation(program, in.location, in.name.c_str());
    linkProgram(program);
    return linkedOrDeleted(program);
  }

  // The program again, as the scene graph makes a second pipeline of the
  // same shaders: from the first one's binary, which the driver takes apart
  // into a program of its own.
  GLuint copy(GLuint program) {
    GLint length = 0;
    getProgramiv(program, kProgramBinaryLength, &length);
    if (length <= 0) return 0;
    std::vector<unsigned char> binary(static_cast<size_t>(length));
    GLenum format = 0;
    getProgramBinary(program, length, &length, &format, binary.data());
    const GLuint again = createProgram();
    programBinary(again, format, binary.data(), length);
    return linkedOrDeleted(again);
  }

  // The program when it linked; 0, and the program gone, when not.
  GLuint linkedOrDeleted(GLuint program) {
    GLint linked = 0;
    getProgramiv(program, kLinkStatus, &linked);
    if (linked) return program;
    deleteProgram(program);
    return 0;
  }
};

// A vertex input as the scene graph lays out its geometry: the program's
// input by name, components, type, normalised, stride, offset.
struct Input {
  const char* name;
  GLint size;
  GLenum type;
  GLboolean normalized;
  GLsizei stride;
  std::uintptr_t offset;
};

// The scene graph's depth order of each vertex, in the batched variants.
constexpr char kOrder[] = "_qt_order";

std::optional<GLuint> locationIn(const ShaderPackage& vertex, const char* name) {
  for (const ShaderPackage::Input& in : vertex.inputs)
    if (in.name == name) return in.location;
  return std::nullopt;
}

struct Program {
  ShaderPackage vertex, fragment;
  GLuint id = 0;

  // Its samplers by name, as its text declares them.
  std::vector<std::string> samplers() const {
    std::vector<std::string> names;
    for (const ShaderPackage::Text& t : fragment.texts) {
      std::string_view rest = t.text;
      for (size_t at; (at = rest.find("uniform sampler2D ")) != std::string_view::npos;) {
        rest.remove_prefix(at + std::string_view("uniform sampler2D ").size());
        const size_t end = rest.find_first_of("; [");
        if (end == std::string_view::npos) break;
        std::string name(rest.substr(0, end));
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
      }
    }
    return names;
  }
};

// The scene graph's program of that name, linked from the texts its GL
// backend takes for the current context: the vertex stage batched.
std::optional<Program> linkProgram(Gl& gl, const PackageSource& packages, const std::string& name, int glMajor,
                                   int glMinor, const std::string& fragmentName = {}) {
  std::optional<ShaderPackage> vertex = packages(name.c_str(), "vert");
  std::optional<ShaderPackage> fragment = packages((fragmentName.empty() ? name : fragmentName).c_str(), "frag");
  if (!vertex || !fragment) return std::nullopt;
  const ShaderPackage::Text* vs = TextForContext(*vertex, glMajor, glMinor, true);
  const ShaderPackage::Text* fs = TextForContext(*fragment, glMajor, glMinor, false);
  if (!vs || !fs) return std::nullopt;
  Program p;
  p.id = gl.link(*vertex, vs->text, fs->text);
  if (!p.id) return std::nullopt;
  p.vertex = std::move(*vertex);
  p.fragment = std::move(*fragment);
  p.fragment.texts = {*fs};
  return p;
}

}  // namespace

std::optional<ShaderPackage> ParseShaderPackage(std::string_view bytes) {
  // A stream of big-endian fields: the layout's version, the stage, the
  // stage's description (its vertex inputs first), then each text keyed by
  // its kind, version, flags and variant, with its entry point.
  size_t at = 0;
  const auto u32 = [&](uint32_t& v) {
    if (bytes.size() - at < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at++]);
    return true;
  };
  // GL guarantees 16 vertex inputs.
  constexpr uint32_t kKnownLayout = 6, kMaxInputs = 64, kMaxName = 256, kMaxArrayDims = 8, kMaxLocation = 15;
  uint32_t layout = 0, stage = 0, inputs = 0;
  if (!u32(layout) || layout != kKnownLayout || !u32(stage) || !u32(inputs) || inputs > kMaxInputs)
    return std::nullopt;
  ShaderPackage package;
  for (uint32_t i = 0; i < inputs; ++i) {
    // The name in UTF-16, then type, location, binding, set, image format,
    // image flags and the array's dimensions.
    uint32_t bytesOfName = 0;
    if (!u32(bytesOfName) || bytesOfName > kMaxName || bytesOfName % 2 || bytes.size() - at < bytesOfName)
      return std::nullopt;
    ShaderPackage::Input in;
    for (uint32_t c = 0; c < bytesOfName; c += 2) {
      if (bytes[at + c] != 0) return std::nullopt;  // inputs are named in ASCII
      in.name += bytes[at + c + 1];
    }
    at += bytesOfName;
    uint32_t type = 0, location = 0, skipped = 0, dims = 0;
    if (!u32(type) || !u32(location) || location > kMaxLocation) return std::nullopt;
    for (int f = 0; f < 4; ++f)
      if (!u32(skipped)) return std::nullopt;
    if (!u32(dims) || dims > kMaxArrayDims) return std::nullopt;
    for (uint32_t d = 0; d < dims; ++d)
      if (!u32(skipped)) return std::nullopt;
    in.location = location;
    package.inputs.push_back(std::move(in));
  }
  // The rest of the description is of no use here: the texts are found by
  // their keys, each followed by its text and the entry point "main".
  constexpr uint32_t kGlsl = 1, kEsFlag = 1;
  constexpr std::string_view kHead = "#version ", kEntry("\0\0\0\4main", 8);
  for (size_t key = at; bytes.size() - key >= 20 + kHead.size() + kEntry.size(); ++key) {
    at = key;
    uint32_t source = 0, version = 0, flags = 0, variant = 0, length = 0;
    (void)u32(source), (void)u32(version), (void)u32(flags), (void)u32(variant), (void)u32(length);
    if (source != kGlsl || version < 100 || version > 999 || flags > 7 || variant > 1) continue;
    if (length < kHead.size() || bytes.size() - at < length || bytes.size() - at - length < kEntry.size()) continue;
    const std::string_view text = bytes.substr(at, length);
    if (!text.starts_with(kHead) || bytes.substr(at + length, kEntry.size()) != kEntry ||
        text.find('\0') != std::string_view::npos)
      continue;
    package.texts.push_back({static_cast<int>(version), (flags & kEsFlag) != 0, variant == 1, std::string(text)});
    key = at + length + kEntry.size() - 1;
  }
  if (package.texts.empty()) return std::nullopt;
  return package;
}

const ShaderPackage::Text* TextForContext(const ShaderPackage& package, int glMajor, int glMinor, bool batchable) {
  // Qt's GL backend tries the versions from the context's own down: 3.3 and
  // newer name theirs, 3.2, 3.1 and 3.0 take 150, 140 and 130, older ones 120.
  int newest = 120;
  if (glMajor > 3 || (glMajor == 3 && glMinor >= 3))
    newest = glMajor * 100 + glMinor * 10;
  else if (glMajor == 3)
    newest = std::array{130, 140, 150}[std::min(glMinor, 2)];
  const ShaderPackage::Text* best = nullptr;
  for (const ShaderPackage::Text& t : package.texts)
    if (!t.es && t.batchable == batchable && t.version <= newest && (!best || t.version > best->version)) best = &t;
  // A stage without a batched variant is taken as it is.
  if (!best && batchable) return TextForContext(package, glMajor, glMinor, false);
  return best;
}

std::optional<ShaderPackage> SceneGraphPackage(const char* name, const char* stage) {
  QFile file(QStringLiteral(":/qt-project.org/scenegraph/shaders_ng/%1.%2.qsb")
                 .arg(QLatin1StringView(name), QLatin1StringView(stage)));
  // Compressed with its size first; the scene graph's are a few KiB.
  constexpr qint64 kMaxPackage = 1 << 20;
  if (!file.open(QIODevice::ReadOnly) || file.size() < 4 || file.size() > kMaxPackage) return std::nullopt;
  const QByteArray packed = file.readAll();
  const auto* size = reinterpret_cast<const unsigned char*>(packed.constData());
  const uint32_t unpackedSize = (uint32_t{size[0]} << 24) | (uint32_t{size[1]} << 16) | (uint32_t{size[2]} << 8) | size[3];
  if (unpackedSize > 4 * kMaxPackage) return std::nullopt;
  const QByteArray bytes = qUncompress(packed);
  return ParseShaderPackage(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
}

// The page's text: inside the clip in runs of several lengths, then outside
// it with the scene graph's second pipeline of the same shaders, its program
// made from the first one's binary.
//
// The driver lays a vertex array's inputs out by how often the array
// changed: interleaved in one buffer for its first four changes, each input
// in a buffer of its own from the fifth on, and compiles the vertex program
// for each layout. It keys each compiled layout by the program's code as it
// stands, and a program's first compile rewrites that code. The window's one
// array has changed at most four times by its first text draw: that draw is
// its program's first compile, interleaved, and every later text draw is in
// the second layout, keyed as the copied program's first compile in it. So
// the runs are the array's first four changes and the copy's draw its fifth.
template <typename Inputs>
void drawText(Gl& gl, const Inputs& inputs, const Program& text, GLuint textAgain, GLuint atlas) {
  gl.blendFuncSeparate(kConstantColor, kOneMinusSrcColor, kConstantColor, kOneMinusSrcColor);
  gl.useProgram(text.id);
  const std::vector<std::string> samplers = text.samplers();
  for (const std::string& s : samplers) gl.uniform1i(gl.getUniformLocation(text.id, s.c_str()), 1);
  gl.activeTexture(kTexture0 + 1);
  gl.bindTexture(kTexture2d, atlas);
  gl.activeTexture(kTexture0);
  const auto layOut = [&](std::uintptr_t orderAt) {
    inputs(text.vertex,
           {{"vCoord", 2, kFloat, 0, 16, 0}, {"tCoord", 2, kFloat, 0, 16, 8}, {kOrder, 1, kFloat, 0, 4, orderAt}});
  };
  for (std::uintptr_t at : {0x40, 0x2c0, 0x100, 0x200}) {
    layOut(at);
    gl.drawElements(kTriangles, 6, kUnsignedShort, nullptr);
  }
  gl.disable(kScissorTest);
  gl.useProgram(textAgain);
  for (const std::string& s : samplers) gl.uniform1i(gl.getUniformLocation(textAgain, s.c_str()), 1);
  layOut(0x1c0);
  gl.drawElements(kTriangles, 6, kUnsignedShort, nullptr);
  gl.finish();
}

bool DrawFirstFrameKinds(const GlProcLookup& lookup, FirstFramePart part, const PackageSource& packages) {
  Gl gl;
  if (!gl.resolve(lookup)) return false;
  GLint glMajor = 0, glMinor = 0, profile = 0;
  gl.getIntegerv(kMajorVersion, &glMajor);
  gl.getIntegerv(kMinorVersion, &glMinor);
  gl.getIntegerv(kContextProfileMask, &profile);
  // Qt's one-byte textures are alpha textures outside a core profile, and
  // the text's fragment stage then the variant that reads alpha.
  const bool alphaGlyphs = !(profile & kCoreProfileBit);
  const bool shapes = part == FirstFramePart::kShapes;
  std::optional<Program> flat, smooth, text;
  // The text is drawn with the card's vertex offsets still enabled: their
  // location is read from the card's package.
  std::optional<ShaderPackage> card;
  GLuint textAgain = 0;
  if (shapes) {
    flat = linkProgram(gl, packages, "vertexcolor", glMajor, glMinor);
    smooth = linkProgram(gl, packages, "smoothcolor", glMajor, glMinor);
  } else {
    card = packages("smoothcolor", "vert");
    text = linkProgram(gl, packages, "hiqsubpixeldistancefieldtext", glMajor, glMinor,
                       alphaGlyphs ? "hiqsubpixeldistancefieldtext_a" : "hiqsubpixeldistancefieldtext");
    textAgain = text ? gl.copy(text->id) : 0;
  }
  bool ok = shapes ? flat && smooth : card && text && textAgain;
  if (ok) {
    // Vertices and their order; the values draw nothing that matters.
    GLuint buffers[2] = {};
    gl.genBuffers(2, buffers);
    const std::array<std::uint8_t, 4096> zeros{};
    const std::array<std::uint16_t, 6> indices{0, 1, 2, 2, 1, 3};
    gl.bindBuffer(kArrayBuffer, buffers[0]);
    gl.bufferData(kArrayBuffer, zeros.size(), zeros.data(), kStaticDraw);
    gl.bindBuffer(kElementArrayBuffer, buffers[1]);
    gl.bufferData(kElementArrayBuffer, sizeof indices, indices.data(), kStaticDraw);
    // A glyph atlas as the text's: one byte a texel, a size no power of two.
    GLuint atlas = 0;
    gl.genTextures(1, &atlas);
    gl.activeTexture(kTexture0 + 1);
    gl.bindTexture(kTexture2d, atlas);
    if (alphaGlyphs)
      gl.texImage2D(kTexture2d, 0, kAlpha, 3, 3, 0, kAlpha, kUnsignedByte, zeros.data());
    else
      gl.texImage2D(kTexture2d, 0, kR8, 3, 3, 0, kRed, kUnsignedByte, zeros.data());
    for (const auto& [name, value] :
         {std::pair{kMinFilter, kLinear}, std::pair{kMagFilter, kLinear}, std::pair{kWrapS, kClampToEdge},
          std::pair{kWrapT, kClampToEdge}, std::pair{kWrapR, kRepeat}, std::pair{kCompareMode, 0u}})
      gl.texParameteri(kTexture2d, name, static_cast<GLint>(value));
    gl.activeTexture(kTexture0);

    // Each input at the location the program's package gives it; one it
    // lacks leaves the draws undone.
    bool laidOut = true;
    const auto inputs = [&gl, &laidOut](const ShaderPackage& vertex, std::initializer_list<Input> list) {
      for (const Input& in : list) {
        const std::optional<GLuint> location = locationIn(vertex, in.name);
        if (!location) {
          laidOut = false;
          continue;
        }
        gl.vertexAttribPointer(*location, in.size, in.type, in.normalized, in.stride,
                               reinterpret_cast<const void*>(in.offset));
        gl.enableVertexAttribArray(*location);
      }
    };
    const Input order{kOrder, 1, kFloat, 0, 4, 0x60};
    for (GLenum state : kContextState) gl.enable(state);
    // The frame as the scene graph draws it: cleared, the opaque page
    // first, then the blended card and text inside the page's clip, then
    // text outside it.
    gl.disable(kFramebufferSrgb);
    gl.disable(kScissorTest);
    gl.colorMask(1, 1, 1, 1);
    gl.depthMask(1);
    gl.stencilMask(0xff);
    gl.clear(0x4500);
    gl.disable(kCullFace);
    gl.frontFace(kCcw);
    gl.polygonMode(kFrontAndBack, kFill);
    gl.disable(kBlend);
    gl.enable(kDepthTest);
    gl.depthFunc(kLess);
    gl.disable(kStencilTest);
    gl.disable(kPolygonOffsetFill);
    gl.viewport(0, 0, 1, 1);

    const auto blendInsideTheClip = [&gl] {
      gl.enable(kScissorTest);
      gl.scissor(0, 0, 1, 1);
      gl.enable(kBlend);
      gl.blendFuncSeparate(kOne, kOneMinusSrcAlpha, kOne, kOneMinusSrcAlpha);
      gl.blendEquationSeparate(kFuncAdd, kFuncAdd);
      gl.depthMask(0);
    };
    if (shapes) {
      gl.useProgram(flat->id);
      inputs(flat->vertex, {{"vertexCoord", 2, kFloat, 0, 12, 0}, {"vertexColor", 4, kUnsignedByte, 1, 12, 8}, order});
      if (laidOut) gl.drawElements(kTriangleStrip, 4, kUnsignedShort, nullptr);
      blendInsideTheClip();
      gl.useProgram(smooth->id);
      inputs(smooth->vertex, {{"vertex", 2, kFloat, 0, 20, 0},
                              {"vertexColor", 4, kUnsignedByte, 1, 20, 8},
                              {"vertexOffset", 2, kFloat, 0, 20, 12},
                              order});
      if (laidOut) gl.drawElements(kTriangleStrip, 4, kUnsignedShort, nullptr);
      gl.finish();
    } else {
      // The text comes after the card, whose offsets stay enabled.
      blendInsideTheClip();
      inputs(*card, {{"vertexOffset", 2, kFloat, 0, 20, 12}});
      if (laidOut) drawText(gl, inputs, *text, textAgain, atlas);
    }
    ok = laidOut;
    gl.useProgram(0);
    gl.deleteTextures(1, &atlas);
    gl.deleteBuffers(2, buffers);
  }
  for (const std::optional<Program>* p : {&flat, &smooth, &text})
    if (*p) gl.deleteProgram((*p)->id);
  if (textAgain) gl.deleteProgram(textAgain);
  return ok;
}

}  // namespace kalvento::macos

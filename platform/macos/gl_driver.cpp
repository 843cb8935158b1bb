#include "platform/macos/gl_driver.h"

#include "platform/macos/gl_first_frame.h"

#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>
#include <sys/stat.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace kalvento::macos {

namespace {

bool startsWith(std::string_view s, std::string_view head) { return s.substr(0, head.size()) == head; }

// Xlib and GLX through the loader: both are the platform plugin's own
// libraries, loaded anyway once the window draws, and the programs link
// neither.
struct Glx {
  using OpenDisplay = void* (*)(const char*);
  using CloseDisplay = int (*)(void*);
  using DefaultScreen = int (*)(void*);
  using QueryExtensions = const char* (*)(void*, int);
  using ChooseConfig = void** (*)(void*, int, const int*, int*);
  using CreateContext = void* (*)(void*, void*, int, void*, int);
  using CreatePbuffer = unsigned long (*)(void*, void*, const int*);
  using MakeCurrent = int (*)(void*, unsigned long, unsigned long, void*);
  using DestroyContext = void (*)(void*, void*);
  using DestroyPbuffer = void (*)(void*, unsigned long);
  using Free = int (*)(void*);
  using ErrorHandler = int (*)(void*, void*);
  using SetErrorHandler = ErrorHandler (*)(ErrorHandler);
  using GetConfigAttrib = int (*)(void*, void*, int, int*);
  using GetProcAddress = void* (*)(const unsigned char*);
  void* x11 = nullptr;
  void* glx = nullptr;
  OpenDisplay openDisplay = nullptr;
  CloseDisplay closeDisplay = nullptr;
  DefaultScreen defaultScreen = nullptr;
  QueryExtensions queryExtensions = nullptr;
  ChooseConfig chooseConfig = nullptr;
  CreateContext createContext = nullptr;
  CreatePbuffer createPbuffer = nullptr;
  MakeCurrent makeCurrent = nullptr;
  DestroyContext destroyContext = nullptr;
  DestroyPbuffer destroyPbuffer = nullptr;
  Free free = nullptr;
  SetErrorHandler setErrorHandler = nullptr;
  GetConfigAttrib getConfigAttrib = nullptr;
  GetProcAddress getProcAddress = nullptr;

  bool open() {
    x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    glx = ::dlopen("libGLX.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!x11 || !glx) return false;
    openDisplay = reinterpret_cast<OpenDisplay>(::dlsym(x11, "XOpenDisplay"));
    closeDisplay = reinterpret_cast<CloseDisplay>(::dlsym(x11, "XCloseDisplay"));
    defaultScreen = reinterpret_cast<DefaultScreen>(::dlsym(x11, "XDefaultScreen"));
    queryExtensions = reinterpret_cast<QueryExtensions>(::dlsym(glx, "glXQueryExtensionsString"));
    chooseConfig = reinterpret_cast<ChooseConfig>(::dlsym(glx, "glXChooseFBConfig"));
    createContext = reinterpret_cast<CreateContext>(::dlsym(glx, "glXCreateNewContext"));
    createPbuffer = reinterpret_cast<CreatePbuffer>(::dlsym(glx, "glXCreatePbuffer"));
    makeCurrent = reinterpret_cast<MakeCurrent>(::dlsym(glx, "glXMakeContextCurrent"));
    destroyContext = reinterpret_cast<DestroyContext>(::dlsym(glx, "glXDestroyContext"));
    destroyPbuffer = reinterpret_cast<DestroyPbuffer>(::dlsym(glx, "glXDestroyPbuffer"));
    free = reinterpret_cast<Free>(::dlsym(x11, "XFree"));
    setErrorHandler = reinterpret_cast<SetErrorHandler>(::dlsym(x11, "XSetErrorHandler"));
    getConfigAttrib = reinterpret_cast<GetConfigAttrib>(::dlsym(glx, "glXGetFBConfigAttrib"));
    getProcAddress = reinterpret_cast<GetProcAddress>(::dlsym(glx, "glXGetProcAddressARB"));
    return getConfigAttrib && getProcAddress && setErrorHandler && openDisplay && closeDisplay && defaultScreen &&
           queryExtensions && chooseConfig && createContext && createPbuffer && makeCurrent && destroyContext &&
           destroyPbuffer && free;
  }
  ~Glx() {
    if (glx) ::dlclose(glx);
    if (x11) ::dlclose(x11);
  }
};

// The window's own format: 8 bits a colour, no alpha, depth 24, stencil 8,
// double buffered; its draws are compiled for a target of that format.
void* windowConfig(Glx& glx, void* display, void** configs, int count) {
  constexpr int kDoubleBuffer = 5, kRed = 8, kGreen = 9, kBlue = 10, kAlpha = 11, kDepth = 12, kStencil = 13,
                kSampleBuffers = 100000;
  const std::pair<int, int> wanted[] = {{kDoubleBuffer, 1}, {kRed, 8},    {kGreen, 8},   {kBlue, 8},
                                        {kAlpha, 0},        {kDepth, 24}, {kStencil, 8}, {kSampleBuffers, 0}};
  for (int i = 0; i < count; ++i) {
    bool match = true;
    for (const auto& [attribute, value] : wanted) {
      int v = -1;
      match = match && glx.getConfigAttrib(display, configs[i], attribute, &v) == 0 && v == value;
    }
    if (match) return configs[i];
  }
  return nullptr;
}

// The sign-in page's first frame drawn once on a surface of the window's
// format, so the driver's shader cache holds what the window will compile.
bool drawFirstFrame(Glx& glx, void* display, FirstFramePart part) {
  constexpr int kDrawableType = 0x8010, kPbufferBit = 0x4, kWindowBit = 0x1, kWidth = 0x8041, kHeight = 0x8040,
                kRgbaType = 0x8014;
  const int configAttributes[] = {kDrawableType, kPbufferBit | kWindowBit, 0};
  int count = 0;
  void** configs = glx.chooseConfig(display, glx.defaultScreen(display), configAttributes, &count);
  if (!configs) return false;
  bool drawn = false;
  if (void* config = windowConfig(glx, display, configs, count)) {
    const int pbufferAttributes[] = {kWidth, 1, kHeight, 1, 0};
    void* context = glx.createContext(display, config, kRgbaType, nullptr, 1);
    const unsigned long pbuffer = glx.createPbuffer(display, config, pbufferAttributes);
    if (context && pbuffer && glx.makeCurrent(display, pbuffer, pbuffer, context)) {
      drawn = DrawFirstFrameKinds(
          [&glx](const char* name) { return glx.getProcAddress(reinterpret_cast<const unsigned char*>(name)); }, part,
          SceneGraphPackage);
      glx.makeCurrent(display, 0, 0, nullptr);
    }
    if (pbuffer) glx.destroyPbuffer(display, pbuffer);
    if (context) glx.destroyContext(display, context);
  }
  glx.free(configs);
  return drawn;
}

// libxcb-glx's QueryServerString through the loader: a library of the
// platform plugin's, which loads no GL either.
struct XcbGlx {
  struct StringCookie {
    unsigned int sequence;
  };
  using QueryServerString = StringCookie (*)(xcb_connection_t*, uint32_t, uint32_t);
  using QueryServerStringReply = void* (*)(xcb_connection_t*, StringCookie, xcb_generic_error_t**);
  using ServerStringText = char* (*)(const void*);
  using ServerStringLength = int (*)(const void*);
  void* library = nullptr;
  xcb_extension_t* id = nullptr;
  QueryServerString queryServerString = nullptr;
  QueryServerStringReply queryServerStringReply = nullptr;
  ServerStringText serverStringText = nullptr;
  ServerStringLength serverStringLength = nullptr;

  bool open() {
    library = ::dlopen("libxcb-glx.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!library) return false;
    id = static_cast<xcb_extension_t*>(::dlsym(library, "xcb_glx_id"));
    queryServerString = reinterpret_cast<QueryServerString>(::dlsym(library, "xcb_glx_query_server_string"));
    queryServerStringReply =
        reinterpret_cast<QueryServerStringReply>(::dlsym(library, "xcb_glx_query_server_string_reply"));
    serverStringText = reinterpret_cast<ServerStringText>(::dlsym(library, "xcb_glx_query_server_string_string"));
    serverStringLength =
        reinterpret_cast<ServerStringLength>(::dlsym(library, "xcb_glx_query_server_string_string_length"));
    return id && queryServerString && queryServerStringReply && serverStringText && serverStringLength;
  }
  ~XcbGlx() {
    if (library) ::dlclose(library);
  }
};

// Mesa's reading of a yes/no variable: only these say yes.
bool saysYes(const std::string& v) {
  for (const char* yes : {"1", "y", "yes", "t", "true"})
    if (::strcasecmp(v.c_str(), yes) == 0) return true;
  return false;
}

std::string processEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

bool WindowDrawsWithGlx(const std::function<std::string(const char*)>& env) {
  if (env("DISPLAY").empty()) return false;
  const std::string platform = env("QT_QPA_PLATFORM");
  if (platform.empty()) {
    // Qt prefers Wayland in a Wayland session.
    if (env("XDG_SESSION_TYPE") == "wayland" || !env("WAYLAND_DISPLAY").empty()) return false;
  } else if (!startsWith(platform, "xcb")) {
    return false;
  }
  const std::string backend = env("QSG_RHI_BACKEND");
  if (!backend.empty() && backend != "opengl" && backend != "gl") return false;
  if (env("QT_QUICK_BACKEND") == "software" || env("QMLSCENE_DEVICE") == "softwarecontext") return false;
  const std::string integration = env("QT_XCB_GL_INTEGRATION");
  return integration.empty() || integration == "xcb_glx";
}

bool WindowLinksFromSource(const std::function<std::string(const char*)>& env) {
  std::string cache = env("XDG_CACHE_HOME");
  if (cache.empty() || cache.front() != '/') {
    const std::string home = env("HOME");
    if (home.empty()) return false;
    cache = home + "/.cache";
  }
  DIR* dir = ::opendir(cache.c_str());
  if (!dir) return true;
  bool linked = false;
  while (const dirent* e = ::readdir(dir))
    if (std::string_view(e->d_name).starts_with("qtshadercache-")) linked = true;
  ::closedir(dir);
  return !linked;
}

GlxServer AskGlxServer() {
  GlxServer server;
  XcbGlx glx;
  if (!glx.open()) return server;
  int screen = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return server;
  }
  server.reached = true;
  // One round trip for the three extensions, one for the vendor.
  xcb_prefetch_extension_data(c, glx.id);
  const xcb_query_extension_cookie_t dri3 = xcb_query_extension(c, 4, "DRI3");
  const xcb_query_extension_cookie_t dri2 = xcb_query_extension(c, 4, "DRI2");
  const xcb_query_extension_reply_t* glxExtension = xcb_get_extension_data(c, glx.id);
  server.glx = glxExtension && glxExtension->present;
  for (auto [cookie, present] : {std::pair{dri3, &server.dri3}, std::pair{dri2, &server.dri2}}) {
    if (xcb_query_extension_reply_t* r = xcb_query_extension_reply(c, cookie, nullptr)) {
      *present = r->present;
      std::free(r);
    }
  }
  if (server.glx) {
    constexpr uint32_t kVendor = 1;
    if (void* r = glx.queryServerStringReply(c, glx.queryServerString(c, static_cast<uint32_t>(screen), kVendor),
                                             nullptr)) {
      // The text's count of bytes is the server's: bounded by what the reply
      // holds after its 32-byte head before it is read.
      const auto* head = static_cast<const xcb_generic_reply_t*>(r);
      const char* text = glx.serverStringText(r);
      const size_t held = std::min<size_t>(size_t{head->length} * 4, 4096);
      const int length = glx.serverStringLength(r);
      if (text == static_cast<const char*>(r) + 32 && length > 0)
        server.vendor.assign(text, ::strnlen(text, std::min(held, static_cast<size_t>(length))));
      std::free(r);
    }
  }
  server.connection = std::shared_ptr<void>(c, [](void* open) { xcb_disconnect(static_cast<xcb_connection_t*>(open)); });
  return server;
}

bool WindowDrawsInSoftware(const std::function<std::string(const char*)>& env, const std::function<GlxServer()>& ask,
                           const std::function<bool()>& hasDirectXDevice) {
  if (!WindowDrawsWithGlx(env)) return false;
  // A backend chosen outright is the user's, and Qt follows it.
  for (const char* chosen : {"QT_QUICK_BACKEND", "QSG_RHI_BACKEND", "QMLSCENE_DEVICE"})
    if (!env(chosen).empty()) return false;
  // Another GLX library, a driver named, the server's own GL: not Mesa's
  // client choosing by the server's extensions.
  const std::string vendorLibrary = env("__GLX_VENDOR_LIBRARY_NAME");
  if (!vendorLibrary.empty() && vendorLibrary != "mesa") return false;
  if (saysYes(env("LIBGL_ALWAYS_INDIRECT")) || !env("MESA_LOADER_DRIVER_OVERRIDE").empty()) return false;
  // Mesa's software path takes the driver this names (zink or d3d12 draw on a GPU).
  const std::string gallium = env("GALLIUM_DRIVER");
  if (!gallium.empty() && gallium != "llvmpipe" && gallium != "softpipe") return false;
  const GlxServer server = ask();
  if (!server.reached || !server.glx || server.vendor != "SGI") return false;
  if (saysYes(env("LIBGL_ALWAYS_SOFTWARE"))) return true;
  if (server.dri3 && !saysYes(env("LIBGL_DRI3_DISABLE"))) return false;
  if (server.dri2 && !saysYes(env("LIBGL_DRI2_DISABLE"))) return false;
  // Without DRI, Mesa's software path tries D3D12 first, a GPU where WSL
  // offers one.
  return !hasDirectXDevice();
}

bool WindowDrawsInSoftware(std::shared_ptr<void>& asked) {
  const auto ask = [&asked] {
    GlxServer server = AskGlxServer();
    asked = server.connection;
    return server;
  };
  return WindowDrawsInSoftware(processEnv, ask, [] {
    struct stat st {};
    return ::stat("/dev/dxg", &st) == 0;
  });
}

GlDriverWarmUp::GlDriverWarmUp() = default;

std::unique_ptr<GlDriverWarmUp> GlDriverWarmUp::Start(bool mayDraw) {
  if (!WindowDrawsWithGlx(processEnv)) return nullptr;
  std::unique_ptr<GlDriverWarmUp> w(new GlDriverWarmUp);
  std::promise<bool> loaded, drawn;
  w->loaded_ = loaded.get_future().share();
  w->drawn_ = drawn.get_future().share();
  // Nothing to draw: the window's first frame does not wait for the thread.
  const bool compileFirstFrame = mayDraw && WindowLinksFromSource(processEnv);
  if (!compileFirstFrame) drawn.set_value(false);
  w->draws_first_frame_ = compileFirstFrame;
  w->thread_ = std::thread([loaded = std::move(loaded), drawn = std::move(drawn), compileFirstFrame,
                            released = w->release_.get_future()]() mutable {
    Glx glx;
    const bool usable = glx.open();
    // Xlib's own handler ends the process on an error; the platform plugin
    // installs one that ignores them, as this one does, when it connects.
    if (usable) glx.setErrorHandler([](void*, void*) { return 0; });
    void* display = usable ? glx.openDisplay(nullptr) : nullptr;
    // The first GLX call on a display sets up its screens, which loads the
    // driver.
    const bool ok = display && glx.queryExtensions(display, glx.defaultScreen(display));
    // A context made current once: the driver's first context sets up
    // what every later one shares.
    void* context = nullptr;
    unsigned long pbuffer = 0;
    if (ok) {
      constexpr int kDrawableType = 0x8010, kPbufferBit = 0x4, kWidth = 0x8041, kHeight = 0x8040, kRgbaType = 0x8014;
      const int configAttributes[] = {kDrawableType, kPbufferBit, 0};
      const int pbufferAttributes[] = {kWidth, 1, kHeight, 1, 0};
      int count = 0;
      if (void** configs = glx.chooseConfig(display, glx.defaultScreen(display), configAttributes, &count)) {
        if (count > 0) {
          context = glx.createContext(display, configs[0], kRgbaType, nullptr, 1);
          pbuffer = glx.createPbuffer(display, configs[0], pbufferAttributes);
          if (context && pbuffer) glx.makeCurrent(display, pbuffer, pbuffer, context);
          glx.makeCurrent(display, 0, 0, nullptr);
        }
        glx.free(configs);
      }
    }
    loaded.set_value(ok);
    bool drawnFirst = false;
    if (ok && compileFirstFrame) {
      // Each half on a connection of its own, closed once drawn: its
      // screen's cache writes (a thread of the lowest priority) are on disk
      // when it has closed, for the window's first frame to read. The text
      // on a second thread; the connections are opened and closed on this
      // one, as Xlib's list of them is not guarded before Qt's set-up.
      void* forShapes = glx.openDisplay(nullptr);
      void* forText = glx.openDisplay(nullptr);
      std::future<bool> text = std::async(std::launch::async, [&glx, forText] {
        return forText && drawFirstFrame(glx, forText, FirstFramePart::kText);
      });
      const bool shapes = forShapes && drawFirstFrame(glx, forShapes, FirstFramePart::kShapes);
      drawnFirst = text.get() && shapes;
      for (void* d : {forShapes, forText})
        if (d) glx.closeDisplay(d);
    }
    if (compileFirstFrame) drawn.set_value(drawnFirst);
    released.wait();
    if (pbuffer) glx.destroyPbuffer(display, pbuffer);
    if (context) glx.destroyContext(display, context);
    if (display) glx.closeDisplay(display);
    // What the connection's screen held goes back to the system, not to this
    // thread's idle heap.
    ::malloc_trim(0);
  });
  return w;
}

GlDriverWarmUp::~GlDriverWarmUp() {
  release();
  (void)setUp();
  if (thread_.joinable()) thread_.join();
}

void GlDriverWarmUp::useDisplay(void* display) {
  if (!display || display_given_) return;
  display_given_ = true;
  // Its own thread: the screens of a connection are set up apart from the
  // other connection's, once the driver's library is in.
  set_up_ = std::async(std::launch::async, [display] {
    Glx glx;
    return glx.open() && glx.queryExtensions(display, glx.defaultScreen(display)) != nullptr;
  });
}

bool GlDriverWarmUp::setUp() { return set_up_.valid() && set_up_.get(); }

void GlDriverWarmUp::release() {
  if (released_) return;
  released_ = true;
  release_.set_value();
}

bool GlDriverWarmUp::loaded() { return loaded_.get(); }

bool GlDriverWarmUp::firstFrameDrawn() { return drawn_.get(); }

}  // namespace kalvento::macos

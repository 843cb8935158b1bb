#include "platform/macos/gl_driver.h"

#include <dlfcn.h>
#include <malloc.h>

#include <cstdlib>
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
    return setErrorHandler && openDisplay && closeDisplay && defaultScreen && queryExtensions && chooseConfig &&
           createContext && createPbuffer && makeCurrent && destroyContext && destroyPbuffer && free;
  }
  ~Glx() {
    if (glx) ::dlclose(glx);
    if (x11) ::dlclose(x11);
  }
};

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

GlDriverWarmUp::GlDriverWarmUp() = default;

std::unique_ptr<GlDriverWarmUp> GlDriverWarmUp::Start() {
  if (!WindowDrawsWithGlx(processEnv)) return nullptr;
  std::unique_ptr<GlDriverWarmUp> w(new GlDriverWarmUp);
  std::promise<bool> loaded;
  w->loaded_ = loaded.get_future().share();
  w->thread_ = std::thread([loaded = std::move(loaded), released = w->release_.get_future()]() mutable {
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

}  // namespace kalvento::macos

// Runs under xvfb-run: the warm-up opens a display of its own.
#include "platform/macos/gl_driver.h"

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

namespace kalvento::macos {
namespace {

using Env = std::map<std::string, std::string>;

// A table row's variables as the environment a check reads, and as text.
std::function<std::string(const char*)> lookupIn(const Env& env) {
  return [&env](const char* name) {
    const auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
}

std::string shown(const Env& env) {
  std::string text;
  for (const auto& [k, v] : env) text += k + "=" + v + " ";
  return text;
}

bool mapped(const std::function<bool(const std::string&)>& is) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (is(line)) return true;
  return false;
}

bool driverMapped() {
  return mapped([](const std::string& line) { return line.ends_with("_dri.so"); });
}

// Mesa's GLX client, or any GL dispatch library.
bool glMapped() {
  return mapped([](const std::string& line) {
    return line.find("libGLX") != std::string::npos || line.find("libGL.so") != std::string::npos;
  });
}

TEST(GlDriver, TheWindowDrawsWithGlxOnlyOnAnXServerWithGl) {
  struct Case {
    Env env;
    bool glx;
  };
  const Case cases[] = {
      {{{"DISPLAY", ":1"}}, true},
      {{{"DISPLAY", ":1"}, {"QT_QPA_PLATFORM", "xcb"}}, true},
      {{{"DISPLAY", ":1"}, {"QT_QPA_PLATFORM", "xcb:nograb"}, {"QSG_RHI_BACKEND", "opengl"}}, true},
      {{{"DISPLAY", ":1"}, {"QT_XCB_GL_INTEGRATION", "xcb_glx"}}, true},
      // A platform named outright wins over the session's kind.
      {{{"DISPLAY", ":1"}, {"QT_QPA_PLATFORM", "xcb"}, {"XDG_SESSION_TYPE", "wayland"}}, true},
      {{}, false},
      {{{"QT_QPA_PLATFORM", "xcb"}}, false},
      {{{"DISPLAY", ":1"}, {"QT_QPA_PLATFORM", "offscreen"}}, false},
      {{{"DISPLAY", ":1"}, {"QT_QPA_PLATFORM", "wayland"}}, false},
      {{{"DISPLAY", ":1"}, {"XDG_SESSION_TYPE", "wayland"}}, false},
      {{{"DISPLAY", ":1"}, {"WAYLAND_DISPLAY", "wayland-0"}}, false},
      {{{"DISPLAY", ":1"}, {"QSG_RHI_BACKEND", "vulkan"}}, false},
      {{{"DISPLAY", ":1"}, {"QT_QUICK_BACKEND", "software"}}, false},
      {{{"DISPLAY", ":1"}, {"QT_XCB_GL_INTEGRATION", "xcb_egl"}}, false},
      {{{"DISPLAY", ":1"}, {"QT_XCB_GL_INTEGRATION", "none"}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(WindowDrawsWithGlx(lookupIn(c.env)), c.glx) << shown(c.env);
}

// The software scene graph where the window's GL would be Mesa's software
// rasteriser, and only there: every row names the server it would ask, and
// whether it was asked at all.
TEST(GlDriver, TheWindowDrawsInSoftwareOnlyWhereItsGlWouldBeMesasSoftwareRasteriser) {
  GlxServer xvfb;
  xvfb.reached = xvfb.glx = true;
  xvfb.vendor = "SGI";
  GlxServer dri3 = xvfb, dri2 = xvfb, nvidia = xvfb, noGlx = xvfb, unreached;
  dri3.dri3 = true;
  dri2.dri2 = true;
  nvidia.vendor = "NVIDIA Corporation";
  noGlx.glx = false;
  noGlx.vendor.clear();
  const Env x{{"DISPLAY", ":1"}};
  const auto with = [&x](Env more) {
    more.insert(x.begin(), x.end());
    return more;
  };
  struct Case {
    Env env;
    GlxServer server;
    bool directX;
    bool software;
    bool asked;
  };
  const Case cases[] = {
      // No DRI: Mesa's client takes its software path.
      {x, xvfb, false, true, true},
      {with({{"QT_QPA_PLATFORM", "xcb"}}), xvfb, false, true, true},
      {with({{"GALLIUM_DRIVER", "llvmpipe"}}), xvfb, false, true, true},
      {with({{"GALLIUM_DRIVER", "softpipe"}}), xvfb, false, true, true},
      {with({{"__GLX_VENDOR_LIBRARY_NAME", "mesa"}}), xvfb, false, true, true},
      {with({{"LIBGL_ALWAYS_INDIRECT", "0"}}), xvfb, false, true, true},
      // A GPU's driver reached through DRI3 or DRI2.
      {x, dri3, false, false, true},
      {x, dri2, false, false, true},
      {with({{"GALLIUM_DRIVER", "llvmpipe"}}), dri3, false, false, true},
      // ...unless the user turned that off.
      {with({{"LIBGL_ALWAYS_SOFTWARE", "1"}}), dri3, false, true, true},
      {with({{"LIBGL_ALWAYS_SOFTWARE", "true"}}), dri2, false, true, true},
      {with({{"LIBGL_ALWAYS_SOFTWARE", "0"}}), dri3, false, false, true},
      {with({{"LIBGL_DRI3_DISABLE", "1"}}), dri3, false, true, true},
      {with({{"LIBGL_DRI3_DISABLE", "1"}}), dri2, false, false, true},
      {with({{"LIBGL_DRI2_DISABLE", "yes"}}), dri2, false, true, true},
      // Another vendor's GLX has its own client, which needs no DRI.
      {x, nvidia, false, false, true},
      {with({{"LIBGL_ALWAYS_SOFTWARE", "1"}}), nvidia, false, false, true},
      // Nothing known of the server: as before.
      {x, noGlx, false, false, true},
      {x, unreached, false, false, true},
      // Under WSL Mesa's software path draws on the GPU through D3D12.
      {x, xvfb, true, false, true},
      {with({{"LIBGL_ALWAYS_SOFTWARE", "1"}}), xvfb, true, true, true},
      // A choice made outright wins, and the server is not asked.
      {with({{"QT_QUICK_BACKEND", "software"}}), xvfb, false, false, false},
      {with({{"QT_QUICK_BACKEND", "rhi"}}), xvfb, false, false, false},
      {with({{"QSG_RHI_BACKEND", "opengl"}}), xvfb, false, false, false},
      {with({{"QMLSCENE_DEVICE", "softwarecontext"}}), xvfb, false, false, false},
      {with({{"__GLX_VENDOR_LIBRARY_NAME", "nvidia"}}), xvfb, false, false, false},
      {with({{"LIBGL_ALWAYS_INDIRECT", "1"}}), xvfb, false, false, false},
      {with({{"MESA_LOADER_DRIVER_OVERRIDE", "zink"}}), xvfb, false, false, false},
      {with({{"GALLIUM_DRIVER", "zink"}}), xvfb, false, false, false},
      {with({{"GALLIUM_DRIVER", "d3d12"}}), xvfb, false, false, false},
      // No GLX window at all: as before, nothing asked.
      {{}, xvfb, false, false, false},
      {with({{"QT_QPA_PLATFORM", "wayland"}}), xvfb, false, false, false},
      {with({{"WAYLAND_DISPLAY", "wayland-0"}}), xvfb, false, false, false},
      {with({{"QT_XCB_GL_INTEGRATION", "xcb_egl"}}), xvfb, false, false, false},
  };
  for (const Case& c : cases) {
    bool asked = false;
    const bool software = WindowDrawsInSoftware(
        lookupIn(c.env),
        [&] {
          asked = true;
          return c.server;
        },
        [&c] { return c.directX; });
    EXPECT_EQ(software, c.software) << shown(c.env) << "vendor " << c.server.vendor << (c.server.dri3 ? " dri3" : "")
                                    << (c.server.dri2 ? " dri2" : "") << (c.directX ? " dxg" : "");
    EXPECT_EQ(asked, c.asked) << shown(c.env);
  }
}

// Qt's own cache of linked programs decides: a window that loads its
// programs from there is drawn with programs the warm-up cannot make.
TEST(GlDriver, OnlyAWindowWithoutQtsProgramCacheLinksFromSource) {
  char base[] = "/tmp/gl-driver-test-XXXXXX";
  ASSERT_TRUE(::mkdtemp(base));
  const std::string root = base, linked = root + "/linked", fresh = root + "/fresh";
  for (const std::string& d : {linked, linked + "/.cache", linked + "/.cache/qtshadercache-x86_64-little_endian-lp64",
                               fresh, fresh + "/.cache", fresh + "/.cache/mesa_shader_cache"})
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0) << d;
  struct Case {
    Env env;
    bool fromSource;
  };
  const Case cases[] = {
      {{{"XDG_CACHE_HOME", linked + "/.cache"}}, false},
      {{{"XDG_CACHE_HOME", fresh + "/.cache"}}, true},
      {{{"HOME", linked}}, false},
      {{{"HOME", fresh}}, true},
      // A relative cache folder is ignored, as Qt ignores it.
      {{{"XDG_CACHE_HOME", "relative"}, {"HOME", linked}}, false},
      // No cache folder yet: the user's very first start.
      {{{"XDG_CACHE_HOME", root + "/none"}}, true},
      {{}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(WindowLinksFromSource(lookupIn(c.env)), c.fromSource) << shown(c.env);
  std::filesystem::remove_all(root);
}

// A user's cache folder where Qt keeps linked programs, for the test's
// life: the window would load its programs from there, so the warm-up draws
// nothing (and writes nothing into the user's own cache).
class UserCacheWithQtsPrograms {
 public:
  UserCacheWithQtsPrograms() {
    char dir[] = "/tmp/gl-driver-cache-XXXXXX";
    if (::mkdtemp(dir)) path_ = dir;
    std::filesystem::create_directory(path_ + "/qtshadercache-x86_64-little_endian-lp64");
    ::setenv("XDG_CACHE_HOME", path_.c_str(), 1);
  }
  ~UserCacheWithQtsPrograms() {
    ::unsetenv("XDG_CACHE_HOME");
    std::filesystem::remove_all(path_);
  }
  UserCacheWithQtsPrograms(const UserCacheWithQtsPrograms&) = delete;
  UserCacheWithQtsPrograms& operator=(const UserCacheWithQtsPrograms&) = delete;

 private:
  std::string path_;
};


int openDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// Xvfb as it is: GLX of the server's own, no DRI; asking loads no GL
// library, and its connection stays open while the answer is held (a server
// that resets once its last client leaves would make the application's own
// connection wait).
TEST(GlDriver, AnXvfbServerOffersGlxWithoutDriAndAskingItLoadsNoDriver) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  const int before = openDescriptors();
  GlxServer server = AskGlxServer();
  EXPECT_EQ(openDescriptors(), before + 1);
  EXPECT_TRUE(server.reached);
  EXPECT_TRUE(server.glx);
  EXPECT_FALSE(server.dri3);
  EXPECT_FALSE(server.dri2);
  EXPECT_EQ(server.vendor, "SGI");
  EXPECT_FALSE(driverMapped());
  EXPECT_FALSE(glMapped());
  server = {};
  EXPECT_EQ(openDescriptors(), before);

  const char* display = std::getenv("DISPLAY");
  const std::string kept = display;
  ::setenv("DISPLAY", ":65000", 1);  // no such server
  EXPECT_FALSE(AskGlxServer().reached);
  ::setenv("DISPLAY", kept.c_str(), 1);
}

TEST(GlDriver, TheWarmUpLoadsTheDriverAndItsReleaseClosesItsConnection) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  ::unsetenv("QT_QPA_PLATFORM");
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("XDG_SESSION_TYPE");
  ASSERT_FALSE(driverMapped());
  const UserCacheWithQtsPrograms cache;
  const int before = openDescriptors();
  {
    std::unique_ptr<GlDriverWarmUp> warm = GlDriverWarmUp::Start();
    ASSERT_TRUE(warm);
    EXPECT_FALSE(warm->firstFrameDrawn());
    EXPECT_TRUE(warm->loaded());
    EXPECT_TRUE(driverMapped());
    EXPECT_GT(openDescriptors(), before);  // the display's connection
    warm->release();
  }
  EXPECT_EQ(openDescriptors(), before);

  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  EXPECT_FALSE(GlDriverWarmUp::Start());
}

// The application's connection, as the platform plugin's own: its screens
// are set up on the warm-up's side; without one given there is nothing to wait for.
TEST(GlDriver, TheApplicationsConnectionIsSetUpBesideTheDriversLoading) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  ::unsetenv("QT_QPA_PLATFORM");
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("XDG_SESSION_TYPE");
  const UserCacheWithQtsPrograms cache;
  void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  // Held as the platform plugin holds it: a connection set up by GLX is
  // closed through GLX's own hook.
  void* glx = ::dlopen("libGLX.so.0", RTLD_NOW | RTLD_LOCAL);
  ASSERT_TRUE(x11 && glx);
  using InitThreads = int (*)();
  using Open = void* (*)(const char*);
  using Close = int (*)(void*);
  const auto initThreads = reinterpret_cast<InitThreads>(::dlsym(x11, "XInitThreads"));
  const auto open = reinterpret_cast<Open>(::dlsym(x11, "XOpenDisplay"));
  const auto close = reinterpret_cast<Close>(::dlsym(x11, "XCloseDisplay"));
  ASSERT_TRUE(initThreads && open && close);
  initThreads();
  {
    std::unique_ptr<GlDriverWarmUp> warm = GlDriverWarmUp::Start();
    ASSERT_TRUE(warm);
    EXPECT_FALSE(warm->setUp());  // none given yet
    void* display = open(nullptr);
    ASSERT_TRUE(display);
    warm->useDisplay(display);
    EXPECT_TRUE(warm->setUp());
    EXPECT_TRUE(warm->loaded());
    warm->release();
    warm.reset();
    close(display);
  }
  {
    // A connection that cannot be set up says so.
    std::unique_ptr<GlDriverWarmUp> warm = GlDriverWarmUp::Start();
    ASSERT_TRUE(warm);
    warm->useDisplay(nullptr);
    EXPECT_FALSE(warm->setUp());
  }
  ::dlclose(glx);
  ::dlclose(x11);
}

}  // namespace
}  // namespace kalvento::macos

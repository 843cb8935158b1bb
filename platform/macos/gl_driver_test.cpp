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

bool driverMapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.size() > 7 && line.compare(line.size() - 7, 7, "_dri.so") == 0) return true;
  return false;
}

int openDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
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

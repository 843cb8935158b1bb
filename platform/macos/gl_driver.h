#pragma once

// The GL driver, opened ahead of the window on a thread of its own.
//
// On an X server the window's first GL context loads the driver (for
// software GL, Mesa's and LLVM's libraries, their relocations and set-up):
// tens of milliseconds on the window's thread before anything is drawn. A
// display connection of our own, asked for its GLX extensions, makes the
// driver load beside the application's own start; the window's context then
// finds it loaded. The connection stays open until released (closing it
// earlier could unload the driver again).

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace kalvento::macos {

// Whether the window will draw with GL on an X server, from the variables
// the Qt platform and scene graph choose by (a value unset reads as empty).
bool WindowDrawsWithGlx(const std::function<std::string(const char*)>& env);

// Whether the window will link its programs from their source: Qt keeps
// each program it linked in a cache of its own (a "qtshadercache-" folder in
// the user's cache folder), and the driver compiles a program it loads from
// there apart from one linked from source. Only a window that links from
// source draws what the warm-up's first frame compiles.
bool WindowLinksFromSource(const std::function<std::string(const char*)>& env);

// What an X server tells of the GL its clients get, asked over a connection
// of our own without loading any GL library: whether it offers GLX, the
// extensions through which Mesa's client reaches a GPU's driver (DRI3,
// DRI2), and its GLX vendor ("SGI" is the server's own GLX, NVIDIA's
// driver names itself).
struct GlxServer {
  bool reached = false;
  bool glx = false;
  bool dri3 = false;
  bool dri2 = false;
  std::string vendor;
  // The connection it was asked over, open while this is held: a server
  // started for one program (xvfb-run) resets once its last client leaves,
  // and the application's own connection would then wait for the reset.
  std::shared_ptr<void> connection;
};
// The server $DISPLAY names, through libxcb and libxcb-glx (loaded here;
// an answer with reached false where it is missing or no server is).
GlxServer AskGlxServer();

// Whether the window should draw with Qt Quick's software scene graph: it
// would draw with GLX, nobody chose a backend or a GL library outright, and
// that GL would be Mesa's software rasteriser, which compiles every draw's
// code as it first meets it. Mesa's client takes its software path exactly
// where the server offers neither DRI3 nor DRI2 (or LIBGL_ALWAYS_SOFTWARE
// says so); a server with GLX of another vendor has its own client library.
// The server is asked only where the variables leave it open;
// hasDirectXDevice tells whether /dev/dxg is there (under WSL, Mesa's
// software path reaches the GPU through it).
bool WindowDrawsInSoftware(const std::function<std::string(const char*)>& env, const std::function<GlxServer()>& server,
                           const std::function<bool()>& hasDirectXDevice);
// The same for this process: its environment, its display, its devices.
// The connection the server was asked over, if it was, goes to `asked`,
// to be dropped once the application has its own.
bool WindowDrawsInSoftware(std::shared_ptr<void>& asked);

class GlDriverWarmUp {
 public:
  // Starts loading when WindowDrawsWithGlx holds for the process's
  // environment; none otherwise. With drawFirstFrame, where the window will
  // link from source, the first frame's draws follow the load; a copy that
  // will only hand over to the one running passes false.
  static std::unique_ptr<GlDriverWarmUp> Start(bool drawFirstFrame = true);
  ~GlDriverWarmUp();  // releases, then waits for the thread
  GlDriverWarmUp(const GlDriverWarmUp&) = delete;
  GlDriverWarmUp& operator=(const GlDriverWarmUp&) = delete;

  // The application's own display connection (an Xlib Display made safe
  // for threads), once it has one: GLX sets up each connection's screens at
  // the connection's first GL call, for software GL some 15 ms that the
  // window's thread would spend at its render-loop test. They are set up
  // on a thread of their own beside the driver's loading; the connection
  // must stay open until setUp() has returned.
  void useDisplay(void* display);
  // Whether the application's connection was set up (waits until that is
  // over; false at once when none was given).
  bool setUp();

  // The window's own context has the driver: the connection closes.
  void release();
  // Whether the driver was loaded (waits until the attempt is over).
  bool loaded();
  // Whether the first frame's kinds of draws were compiled into the
  // driver's shader cache (waits until the attempt is over; false at once
  // where the window will not link from source). The window's first frame
  // waits for this rather than compile the same draws beside it.
  bool firstFrameDrawn();
  // Whether the first frame's draws are being made at all.
  bool drawsFirstFrame() const { return draws_first_frame_; }

 private:
  GlDriverWarmUp();
  std::promise<void> release_;
  bool released_ = false;
  std::shared_future<bool> loaded_;
  std::shared_future<bool> drawn_;
  bool draws_first_frame_ = false;
  std::thread thread_;
  bool display_given_ = false;
  std::future<bool> set_up_;
};

}  // namespace kalvento::macos

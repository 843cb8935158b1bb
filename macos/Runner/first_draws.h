#pragma once

// The window's first frame, held back for the GL warm-up at the last point
// that needs it.
//
// Software GL compiles each draw's machine code when the draw reaches the
// driver, which Qt's GL backend does only when the frame ends, after it was
// prepared and recorded. The warm-up puts that code in the driver's cache;
// the window's first frame need wait for it only there. Its glyphs, its
// batches and its programs are made beside the warm-up's last draws.

#include <functional>

class QQuickWindow;

namespace kalvento {

// `ready` runs once, on the thread that renders the window, after the
// window's first drawn frame was prepared and recorded and before any of its
// commands reach the driver; the frame ends once it returns.
void holdFirstDraws(QQuickWindow& window, std::function<void()> ready);

}  // namespace kalvento

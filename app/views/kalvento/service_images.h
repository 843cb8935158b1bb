#pragma once

class QQmlEngine;

namespace kalvento {

// The service pages' images, as "image://kalvento/<name>" (the card's
// shadow). Read with Qt's own PNG reader: an image loaded from a file has Qt
// load and ask every image-format plugin first, on the window's thread,
// before the first frame that shows it.
void installServiceImages(QQmlEngine& engine);

}  // namespace kalvento

#pragma once

// Fontconfig, loaded before the window's first text needs it.

namespace kalvento::macos {

// Loads fontconfig's configuration and font caches, some milliseconds the
// first text laid out would otherwise wait for; safe on any thread. Web
// copies (WOFF, WOFF2) of fonts also installed as plain files are left out:
// a WOFF2 is decompressed on every open, by each thread that draws with it.
bool LoadFontConfiguration();

}  // namespace kalvento::macos

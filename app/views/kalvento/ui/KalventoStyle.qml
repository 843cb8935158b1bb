pragma Singleton
import QtQuick
import Kalvento.Controls

// The service screens' shared values beside the theme's tokens: the
// interaction overlay, the error-banner icon colour, the selection colour.
QtObject {
    readonly property color onErrorSurface: Theme.dark ? "#FFB8B8" : "#A33F3F"
    // Selected text and icons: the accent, or its light highlight on dark backgrounds.
    readonly property color selection: Theme.dark ? Theme.darkHighlight : Theme.accent
    // Cards draw their light-theme shadows while this holds. The window's
    // page clears it until its first frame is out: that frame then needs no
    // pipeline of its own for the shadow's texture (software GL compiles one
    // on first use), and the faint shadow follows a frame later.
    property bool shadowsDrawn: true
    // Pressed, else hovered or focused, else nothing.
    function overlay(pressed, hovered) {
        if (pressed) return Theme.alpha(Theme.accent, Math.round(255 * (Theme.dark ? 0.18 : 0.10)))
        if (hovered) return Theme.alpha(Theme.accent, Math.round(255 * (Theme.dark ? 0.10 : 0.06)))
        return "transparent"
    }
}

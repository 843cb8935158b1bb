import QtQuick
import Kalvento.Controls

// Makes the icon buttons inside it compact: 4 pixels of horizontal padding,
// the compact density, a tap target shrunk to the button and 20-pixel icons
// (scaled with the text).
CompactSlot {
    readonly property bool minIconButtonTheme: true
}

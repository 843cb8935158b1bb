import QtQuick
import Kalvento.Controls

// Makes the filled buttons inside it compact: 8 pixels of horizontal
// padding, the compact density and a tap target shrunk to the button.
CompactSlot {
    readonly property bool minFilledButtonTheme: true
}

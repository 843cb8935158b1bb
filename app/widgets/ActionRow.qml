import QtQuick
import Kalvento.Controls

// App-bar actions: 4 pixels between neighbours and 8 after the last (an
// empty row is just the 8).
Row {
    spacing: 4
    rightPadding: 8
}

import QtQuick

// A part that the page's first frame does not show: made the first time it
// is wanted, then kept (what was typed into it stays), and hidden while it
// is not wanted, so that a column leaves no gap for it.
Loader {
    property bool wanted: false
    visible: wanted
    active: false
    onWantedChanged: if (wanted) active = true
    Component.onCompleted: if (wanted) active = true
}

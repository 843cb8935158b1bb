import QtQuick
import Kalvento.Controls

// The content frame of a sheet or pushed page: a header whose navigation
// follows the presentation (a close button on a sheet's root page, a back
// arrow on a nested one, none on a page).
Item {
    id: frame
    property string title
    property var actions: []          // [{iconName, onPressed}]
    property var onBack: null
    property bool nested: false
    default property alias body: bodyArea.data
    // The presentation, from the sheet that holds it; "page" by itself.
    readonly property string sheetType: _host && _host.sheetType ? _host.sheetType : "page"
    readonly property bool rootPage: sheetType !== "page" && !nested
    property Item _host: null
    function _lookUp() {
        for (let p = frame.parent; p; p = p.parent)
            if (p.sheetType !== undefined && p.sheetHost !== undefined) { _host = p; return }
        _host = null
    }
    Component.onCompleted: _lookUp()
    implicitWidth: 360
    implicitHeight: header.height + bodyArea.childrenRect.height

    function _close() {
        if (_host && _host.sheetHost) _host.sheetHost.close()
    }

    Rectangle {
        id: header
        objectName: "sheetHeader"
        width: parent.width
        height: frame.sheetType === "bottomSheet" ? 48 : 56
        color: frame.sheetType === "bottomSheet" ? Theme.surfaceContainerLow : Theme.surface
        IconButton {
            objectName: frame.rootPage ? "sheetClose" : "sheetBack"
            readonly property bool leads: !(frame.rootPage && frame.actions.length === 0)
            visible: frame.sheetType !== "page"
            anchors.verticalCenter: parent.verticalCenter
            x: leads ? 4 : parent.width - width - 8
            iconName: frame.rootPage ? "close" : "arrow_back"
            onClicked: frame.rootPage ? frame._close() : (frame.onBack ? frame.onBack() : frame._close())
        }
        Text {
            anchors.centerIn: parent
            text: frame.title
            textFormat: Text.PlainText
            font: frame.sheetType === "bottomSheet" ? Theme.font(Theme.titleLarge.pixelSize - 4, Font.Normal) : Theme.titleLarge
            color: Theme.onSurface
        }
        ActionRow {
            objectName: "sheetActions"
            anchors { right: parent.right; verticalCenter: parent.verticalCenter }
            Repeater {
                model: frame.actions
                IconButton {
                    required property var modelData
                    iconName: modelData.iconName
                    tonal: frame.sheetType === "bottomSheet"
                    onClicked: modelData.onPressed()
                }
            }
        }
    }
    Item {
        id: bodyArea
        anchors { left: parent.left; right: parent.right; top: header.bottom; bottom: parent.bottom }
    }
}

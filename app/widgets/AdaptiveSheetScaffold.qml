import QtQuick
import QtQuick.Window
import Kalvento.Controls

// The content frame of a sheet or pushed page: a header whose navigation
// follows the presentation (a close button on a sheet's root page, a back
// arrow on a nested one, none on a page). In a bottom sheet the header has a
// drag handle and, with `overlayHeader`, floats over the body, turning
// translucent over the blurred body once it is scrolled more than 6 pixels.
Item {
    id: frame
    property string title
    property var actions: []          // [{iconName, onPressed}]
    property var onBack: null
    property bool nested: false
    property bool overlayHeader: false
    // The body's scrolling view: its offset decides `scrolled`.
    property Flickable scrollTarget: null
    default property alias body: bodyArea.data
    readonly property bool scrolled: _scrolled
    // The presentation, from the nearest SheetProvider; "page" without one.
    readonly property string sheetType: _provider ? _provider.notifiedType : "page"
    readonly property bool rootPage: sheetType !== "page" && (!nested || !(_provider && _provider.notifiedNestedPop))
    readonly property bool bottomSheet: sheetType === "bottomSheet"
    readonly property bool floating: bottomSheet && overlayHeader
    readonly property color backgroundColor: bottomSheet ? Theme.surfaceContainerLow : Theme.surface
    property Item _provider: null
    property bool _scrolled: false
    function _lookUp() { _provider = Sheets.providerOf(frame.parent) }
    Component.onCompleted: _lookUp()
    onParentChanged: _lookUp()
    implicitWidth: 360
    implicitHeight: (floating ? Math.max(header.height, bodyArea.childrenRect.height)
                              : header.height + bodyArea.childrenRect.height) + keyboard.height

    function _close() { Sheets.safeNestedPop(frame, undefined) }

    Connections {
        target: frame.scrollTarget
        function onContentYChanged() {
            const f = frame.scrollTarget
            frame._scrolled = f.contentY - f.originY > 6
        }
    }

    Item {
        id: bodyArea
        anchors { left: parent.left; right: parent.right; top: frame.floating ? parent.top : header.bottom; bottom: keyboard.top }
    }

    Item {
        id: header
        objectName: "sheetHeader"
        width: parent.width
        height: (frame.bottomSheet ? handleArea.height + 48 + 6 : 56)
        z: 1

        // Floating: the blurred body behind a translucent colour once scrolled.
        Loader {
            anchors.fill: parent
            active: frame.floating && Theme.blurEffects
            sourceComponent: BlurBackdrop {
                sourceItem: bodyArea
                sourceRect: Qt.rect(0, 0, header.width, header.height)
                live: true
            }
        }
        RoundedBox {
            objectName: "sheetHeaderBackground"
            anchors.fill: parent
            color: frame.floating && frame.scrolled ? Theme.alpha(frame.backgroundColor, 153) : frame.backgroundColor
            radii: frame.floating ? Qt.vector4d(28, 28, 0, 0) : Qt.vector4d(0, 0, 0, 0)
        }
        Item {
            id: handleArea
            visible: frame.bottomSheet
            width: parent.width
            height: visible ? 10 : 0
            Rectangle {
                objectName: "dragHandle"
                anchors.horizontalCenter: parent.horizontalCenter
                y: 6
                width: 28
                height: 4
                radius: 2
                color: Theme.onSurfaceVariant
            }
        }
        Item {
            id: bar
            y: handleArea.height
            x: frame.bottomSheet ? 4 : 0
            width: parent.width - 2 * x
            height: frame.bottomSheet ? 48 : 56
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
                font: frame.bottomSheet ? Theme.font(Theme.titleLarge.pixelSize - 4, Font.Normal) : Theme.titleLarge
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
                        tonal: frame.bottomSheet
                        onClicked: modelData.onPressed()
                    }
                }
            }
        }
    }
    // Room for an on-screen keyboard under a bottom sheet's content.
    Item {
        id: keyboard
        anchors.bottom: parent.bottom
        width: parent.width
        height: frame.bottomSheet && Qt.inputMethod.visible ? Qt.inputMethod.keyboardRectangle.height : 0
    }
}

import QtQuick
import Kalvento.Controls
import QtQuick.Templates as T
import QtQuick.Controls.Material as M
import QtQuick.Window

// The app's modal dialog: over a 38 % black barrier (blurred behind where
// the renderer draws effects), fading and scaling in over 150 ms and out
// over 75 ms, in the service palette, its content scrolling beyond
// min(window height - 40, 500). `answer` is what it closed with (undefined:
// dismissed).
T.Dialog {
    id: dialog

    property var answer: undefined
    property list<Item> actions
    default property alias content: contentColumn.data
    property real contentPadding: 24
    readonly property real windowWidth: parent ? (parent.Window.window ? parent.Window.window.width : parent.width) : 0
    readonly property real windowHeight: parent ? (parent.Window.window ? parent.Window.window.height : parent.height) : 0
    readonly property real maxContentHeight: Math.max(0, Math.min(windowHeight - 40, 500))
    readonly property alias scrollView: flick

    function done(value) {
        answer = value
        close()
    }

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            contentWidth + leftPadding + rightPadding,
                            implicitHeaderWidth, implicitFooterWidth)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             contentHeight + topPadding + bottomPadding
                             + (implicitHeaderHeight > 0 ? implicitHeaderHeight + spacing : 0)
                             + (implicitFooterHeight > 0 ? implicitFooterHeight + spacing : 0))
    parent: T.Overlay.overlay
    anchors.centerIn: parent
    modal: true
    dim: true
    focus: true
    closePolicy: T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutside
    width: Math.max(0, Math.min(windowWidth - 48, 480))
    padding: 0
    topPadding: 0

    T.Overlay.modal: Item {
        Loader {
            anchors.fill: parent
            active: Theme.blurEffects
            source: "BlurBackdrop.qml"
        }
        Rectangle {
            objectName: "barrier"
            anchors.fill: parent
            color: Qt.rgba(0, 0, 0, 0.38)
        }
    }

    enter: Transition {
        NumberAnimation { property: "opacity"; from: 0; to: 1; duration: Theme.ms(150); easing.type: Easing.OutCubic }
        NumberAnimation { property: "scale"; from: 0.8; to: 1; duration: Theme.ms(150); easing.type: Easing.OutCubic }
    }
    exit: Transition {
        NumberAnimation { property: "opacity"; from: 1; to: 0; duration: Theme.ms(75); easing.type: Easing.Linear }
    }

    background: Rectangle {
        objectName: "kalvento-common-dialog-theme"
        radius: 20
        color: Theme.serviceSurface
    }

    header: Text {
        objectName: "dialogTitle"
        text: dialog.title
        textFormat: Text.PlainText
        visible: text.length > 0
        leftPadding: 24
        rightPadding: 24
        topPadding: 24
        bottomPadding: 16
        wrapMode: Text.Wrap
        font: Theme.font(22, Font.Normal)
        color: Theme.serviceText
    }

    contentItem: Flickable {
        id: flick
        objectName: "dialogContent"
        implicitWidth: dialog.width
        implicitHeight: Math.min(contentColumn.implicitHeight + 2 * dialog.contentPadding, dialog.maxContentHeight)
        contentWidth: width
        contentHeight: contentColumn.implicitHeight + 2 * dialog.contentPadding
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        M.ScrollBar.vertical: M.ScrollBar {}
        Column {
            id: contentColumn
            x: dialog.contentPadding
            y: dialog.contentPadding
            width: flick.width - 2 * dialog.contentPadding
            spacing: 16
        }
    }

    footer: Item {
        implicitHeight: actionRow.children.length > 0 ? actionRow.implicitHeight + 24 : 0
        Row {
            id: actionRow
            objectName: "dialogActions"
            anchors { right: parent.right; rightMargin: 24; top: parent.top }
            spacing: 8
        }
        Component.onCompleted: { for (let i = 0; i < dialog.actions.length; ++i) dialog.actions[i].parent = actionRow }
    }
}

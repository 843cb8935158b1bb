import QtQuick
import Kalvento.Controls
import Kalvento.Service

// The root of the service side: the sign-in page (with the account access
// pages over it), the offline notice alone, or the home shell.
Item {
    id: gate
    objectName: "kalvento-auth-gate"
    property Component home: null
    // The home shell while it is shown.
    readonly property Item homeItem: homeLoader.item
    readonly property alias model: model
    readonly property alias snackBar: snack
    readonly property var window: Window.window

    KalventoAuthGateModel {
        id: model
        // Shown and not minimised; unfocused still counts.
        foreground: !gate.window || (gate.window.visible && gate.window.visibility !== Window.Minimized)
    }
    // After the first frame: restore.
    Connections {
        target: gate.window
        enabled: !!gate.window && !gate._started
        function onFrameSwapped() { gate._start() }
    }
    property bool _started: false
    function _start() { if (_started) return; _started = true; model.firstFrame() }
    Component.onCompleted: if (!window) Qt.callLater(_start)

    KalventoPageStack {
        id: signIn
        objectName: "kalvento-sign-in-stack"
        anchors.fill: parent
        visible: model.screen === "login"
        initialItem: loginPage
    }
    Component {
        id: loginPage
        KalventoLoginPage { navigator: signIn; snackBar: snack }
    }
    Rectangle {
        objectName: "kalvento-restore-page"
        anchors.fill: parent
        visible: model.screen === "restore"
        color: Theme.servicePage
        // Made when first shown, then kept: the first frame is the sign-in's.
        KalventoMadeWhenWanted {
            anchors.centerIn: parent
            width: Math.min(560, parent.width - 48)
            wanted: parent.visible
            sourceComponent: KalventoRestoreNotice {}
        }
    }
    // While the sign-in page waits for its user, the home shell's fixed texts
    // and icons, a pixel of them under the page: their glyphs and font
    // engines are made on the render thread then, one weight a frame, not
    // in the shell's first frame. Texts only: nothing of the shell (no
    // model, cell or request).
    Loader {
        id: glyphs
        objectName: "kalvento-home-glyphs"
        z: -1
        width: 1
        height: 1
        clip: true
        active: model.awaitingUser && gate.home !== null && gate.home.status === Component.Ready
        sourceComponent: Item {
            id: ahead
            readonly property var files: ["HomePage.qml", "DashboardView.qml", "KalventoHeaderActions.qml"].map(
                file => Qt.resolvedUrl(file))
            readonly property string text: gate.model.fixedText(files)
            readonly property var weights: [Font.Normal, Font.Medium, Font.DemiBold, Font.Bold]
            property int drawn: gate.window ? 1 : weights.length
            Connections {
                target: gate.window
                enabled: ahead.drawn < ahead.weights.length
                function onFrameSwapped() { ahead.drawn += 1 }
            }
            Repeater {
                model: ahead.weights
                Text {
                    required property int index
                    required property int modelData
                    visible: index < ahead.drawn
                    text: ahead.text
                    textFormat: Text.PlainText
                    font: Theme.font(14, modelData)
                }
            }
            Repeater {
                model: gate.model.fixedIcons(ahead.files)
                Icon { required property string modelData; name: modelData }
            }
        }
    }
    Loader {
        id: homeLoader
        objectName: "kalvento-home"
        anchors.fill: parent
        active: model.screen === "home" && gate.home !== null
        sourceComponent: gate.home
    }
    // Back on the sign-in side when a session ends: the access pages go.
    Connections {
        target: model
        function onChanged() { if (model.screen !== "login" && signIn.depth > 1) signIn.pop(null, StackView.Immediate) }
    }

    KalventoSnackBar {
        id: snack
        objectName: "kalvento-snack"
        z: 10
        windowWidth: gate.width
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
    }
}

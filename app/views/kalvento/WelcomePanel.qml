import QtQuick
import Kalvento.Controls

// The sign-in page's left panel: the gradient, two glow circles, the app
// icon, the client's name and the slogan.
Item {
    id: panel
    property string label
    clip: true
    Rectangle {
        anchors.fill: parent
        gradient: Gradient {
            orientation: Gradient.Vertical
            GradientStop { position: 0; color: "#0D3779" }
            GradientStop { position: 1; color: "#2F61CA" }
        }
    }
    Rectangle { width: 300; height: 300; radius: 150; color: Qt.rgba(1, 1, 1, 0.06); x: panel.width - 300 + 110; y: -110 }
    Rectangle { width: 260; height: 260; radius: 130; color: Qt.rgba(1, 1, 1, 0.06); x: -90; y: panel.height - 260 + 110 }
    Column {
        width: Math.min(320, panel.width - 48)
        anchors.centerIn: parent
        spacing: 18
        Rectangle {
            width: 68; height: 68; radius: 20
            color: Qt.rgba(1, 1, 1, 0.12)
            border.width: 1
            border.color: Qt.rgba(1, 1, 1, 0.16)
            // The app's mark: the globe of the icon set until the app has an icon of its own.
            Icon { anchors.centerIn: parent; name: "public"; size: 40; color: "#FFFFFF" }
        }
        Text { objectName: "desktopClientLabel"; text: panel.label; textFormat: Text.PlainText; color: "#C7D7F5"; font: Theme.font(13, Font.Normal) }
        Text {
            width: parent.width
            text: "连接世界，简单一点"
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: "#FFFFFF"
            font.family: Theme.bodyMedium.family
            font.pixelSize: 30
            font.weight: Font.DemiBold
            font.letterSpacing: -0.7
        }
    }
}

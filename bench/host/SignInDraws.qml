import QtQuick
import QtQuick.Window

// The sign-in page's first frame as draws alone, none of the app's code: the
// same kinds of items as that frame (a plain page and drag strip, a rounded
// card, text in the page's sizes and weights inside a clip, a glyph of
// another font, a line outside the clip), shown by the qml runtime. What
// the GL driver makes of such a frame is paid by any program that shows it.
Window {
    visible: true
    width: 680
    height: 580
    title: "Tellurio"
    color: "#f3f5f9"
    Rectangle {
        width: parent.width
        height: 28
        color: "#e9edf3"
        Text { anchors.centerIn: parent; text: "Tellurio"; font.pixelSize: 12; font.weight: Font.Medium }
    }
    Rectangle {
        y: 28
        width: parent.width
        height: parent.height - y
        color: "#f3f5f9"
        Item {
            anchors.fill: parent
            clip: true
            Rectangle {
                x: 120
                y: 157
                width: 440
                height: 238
                radius: 22
                color: "white"
                Column {
                    x: 30
                    y: 30
                    spacing: 12
                    Text { text: "⚙"; font.family: "DejaVu Sans"; font.pixelSize: 22 }
                    Text { text: "欢迎来到Tellurio"; font.pixelSize: 24; font.weight: Font.DemiBold }
                    Text { text: "使用邮箱登录Tellurio账户"; font.pixelSize: 13 }
                    Text { text: "请输入邮箱地址"; font.pixelSize: 14; color: "#8a93a3" }
                    Text { text: "登录"; font.pixelSize: 15; font.weight: Font.Medium }
                }
            }
        }
    }
}

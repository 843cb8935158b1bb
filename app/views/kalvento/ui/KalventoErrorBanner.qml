import QtQuick
import Kalvento.Controls

// One error message, wrapped over as many lines as it needs.
Rectangle {
    id: banner
    property string message
    implicitHeight: row.implicitHeight + 20
    implicitWidth: 320
    radius: 10
    color: Theme.serviceSoft
    border.width: 1
    border.color: Theme.serviceBorder
    Row {
        id: row
        x: 12
        y: 10
        width: banner.width - 24
        spacing: 8
        Icon { name: "error_outline"; size: 18; color: KalventoStyle.onErrorSurface }
        Text {
            objectName: "bannerText"
            width: row.width - 26
            text: banner.message
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Theme.font(13, Font.Normal)
            color: Theme.alpha(Theme.serviceText, Math.round(255 * 0.82))
        }
    }
}

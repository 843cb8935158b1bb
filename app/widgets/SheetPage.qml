import QtQuick
import Kalvento.Controls

// A page pushed by showExtend: the content in a provider of type "page";
// `result` is what the page answers when it is removed.
SheetProvider {
    id: page
    type: "page"
    host: page
    property Component content: null
    property var result: undefined
    Loader {
        anchors.fill: parent
        sourceComponent: page.content
    }
}

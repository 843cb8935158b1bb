import QtQuick
import Kalvento.Controls

// A page of the home page's page view: kept alive out of view exactly when
// `keep` is true, else dropped when it leaves the view and rebuilt on return.
Item {
    id: keepScope
    property bool keep: true
    property bool inView: true
    property Component page: null
    readonly property Item item: loader.item

    Loader {
        id: loader
        anchors.fill: parent
        active: keepScope.keep || keepScope.inView
        sourceComponent: keepScope.page
    }
}

import QtQuick
import QtQuick.Templates as T
import Kalvento.Controls

// A navigator whose pages open the service way: 180 ms in, 160 ms out,
// fading from 0.92 and sliding from 2.5 % of the width, over a box in the
// page colour. openPage(component, properties, onResult) calls onResult with
// what the page closed with (undefined when closed without a value).
T.StackView {
    id: stack
    readonly property int forwardDuration: Theme.ms(180)
    readonly property int backDuration: Theme.ms(160)

    // The result callbacks of the open pages, by depth.
    property var _results: []
    function openPage(component, properties, onResult) {
        const page = push(component, properties || {})
        if (page) _results[depth - 1] = onResult || null
        return page
    }
    // Closes the top page with a result.
    function closePage(result) {
        const page = currentItem
        if (depth <= 1 || !page) return false
        const done = _results[depth - 1] || null
        _results.length = depth - 1
        pop()
        if (done) done(result)
        return true
    }

    Rectangle {
        objectName: "kalvento-page-transition-background"
        anchors.fill: parent
        z: -1
        color: Theme.servicePage
        visible: stack.busy
    }
    pushEnter: Transition {
        NumberAnimation { property: "opacity"; from: 0.92; to: 1; duration: stack.forwardDuration; easing.type: Easing.OutCubic }
        NumberAnimation { property: "x"; from: stack.width * 0.025; to: 0; duration: stack.forwardDuration; easing.type: Easing.OutCubic }
    }
    pushExit: Transition { PauseAnimation { duration: stack.forwardDuration } }
    popEnter: Transition { PauseAnimation { duration: stack.backDuration } }
    popExit: Transition {
        NumberAnimation { property: "opacity"; from: 1; to: 0.92; duration: stack.backDuration; easing.type: Easing.InCubic }
        NumberAnimation { property: "x"; from: 0; to: stack.width * 0.025; duration: stack.backDuration; easing.type: Easing.InCubic }
    }
}

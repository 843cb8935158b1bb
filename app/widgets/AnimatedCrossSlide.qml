import QtQuick
import Kalvento.Controls

// Two children, one shown: switching slides the shown one out and the other
// in over 250 ms (the first leaves to the left, the second enters from the
// right), the height following. The hidden child takes no input.
Item {
    id: slide
    property Component firstChild: null
    property Component secondChild: null
    property bool showSecond: false
    readonly property int duration: 250
    property real _v: showSecond ? 1 : 0
    readonly property Item first: firstLoader.item
    readonly property Item second: secondLoader.item

    Behavior on _v { NumberAnimation { duration: Theme.ms(slide.duration) } }
    readonly property real _firstAnim: 1 - _v
    readonly property real _secondAnim: 1 - Math.pow(1 - _v, 3)
    readonly property bool _secondOnTop: showSecond

    clip: true
    implicitWidth: Math.max(firstLoader.implicitWidth, secondLoader.implicitWidth)
    implicitHeight: (_secondOnTop ? secondLoader.implicitHeight : firstLoader.implicitHeight)
    Behavior on implicitHeight { NumberAnimation { duration: Theme.ms(slide.duration) } }

    Loader {
        id: firstLoader
        width: slide.width
        sourceComponent: slide.firstChild
        opacity: slide._firstAnim
        x: -(1 - slide._firstAnim) * width
        z: slide._secondOnTop ? 0 : 1
        enabled: !slide._secondOnTop
        visible: opacity > 0
    }
    Loader {
        id: secondLoader
        width: slide.width
        sourceComponent: slide.secondChild
        opacity: slide._secondAnim
        x: (1 - slide._secondAnim) * width
        z: slide._secondOnTop ? 1 : 0
        enabled: slide._secondOnTop
        visible: opacity > 0
    }
}

import QtQuick
import Kalvento.Controls

// A row drawn as a filled card whose corners follow its place in the group
// (the nearest ItemPositionProvider; none: square), with a divider below
// unless it ends the group, is invalid or is the dragged copy.
// Long lists hold many of these: the parts sit on the card itself, placed as
// a centred row of leading, the two lines and trailing; leading and trailing
// are made only when given.
CardSurface {
    id: row

    property string title
    property string subtitle
    property Component leading: null
    property Component trailing: null
    property real horizontalTitleGap: 16
    property real leftPadding: 16
    property real rightPadding: 16
    property real minVerticalPadding: 6
    property bool invalid: false
    property bool pressableRow: true

    readonly property string position: _provider ? _provider.position : "none"
    readonly property bool dragged: !!_decorator
    readonly property bool hasDivider: !invalid && !dragged && position !== "end" && position !== "startAndEnd"
    property Item _provider: null
    property Item _decorator: null

    function _lookUp() {
        let provider = null, decorator = null
        for (let p = row.parent; p; p = p.parent) {
            if (!provider && p.itemPositionProvider === true) provider = p
            if (!decorator && p.proxyDecorated === true) decorator = p
        }
        _provider = provider
        _decorator = decorator
    }
    Component.onCompleted: {
        _lookUp()
        _makeLeading()
        _makeTrailing()
    }
    onParentChanged: _lookUp()

    // Leading and trailing: made from their components when given, replaced
    // when those change, centred on the row.
    property Item _leading: null
    property Item _trailing: null
    property Component _leadingFrom: null
    property Component _trailingFrom: null
    function _make(component, old) {
        if (old)
            old.destroy()
        if (!component)
            return null
        const made = component.createObject(row)
        made.y = Qt.binding(() => row._tileY + row._half(row._tileHeight) - row._half(made.height))
        return made
    }
    function _makeLeading() {
        if (_leadingFrom === leading && (_leading || !leading))
            return
        _leadingFrom = leading
        _leading = _make(leading, _leading)
        if (_leading)
            _leading.x = Qt.binding(() => row.leftPadding)
    }
    function _makeTrailing() {
        if (_trailingFrom === trailing && (_trailing || !trailing))
            return
        _trailingFrom = trailing
        _trailing = _make(trailing, _trailing)
        if (_trailing)
            _trailing.x = Qt.binding(() => row._linesX + row._linesWidth)
    }
    onLeadingChanged: _makeLeading()
    onTrailingChanged: _makeTrailing()

    type: "filled"
    isError: invalid
    outlined: !dragged
    pressable: pressableRow && !dragged
    radii: position === "start" ? Qt.vector4d(24, 24, 0, 0)
         : position === "end" ? Qt.vector4d(0, 0, 24, 24)
         : position === "startAndEnd" ? Qt.vector4d(24, 24, 24, 24) : Qt.vector4d(0, 0, 0, 0)

    // The centred row: as tall as its tallest part (at least 1), centred
    // the way anchors centre (odd heights round up their half).
    function _half(h) { return Math.trunc(h) % 2 ? (h + 1) / 2 : h / 2 }
    readonly property real _leadingWidth: _leading ? _leading.width : 0
    readonly property real _gap: _leading ? horizontalTitleGap : 0
    readonly property real _trailingWidth: _trailing ? _trailing.width : 0
    readonly property real _linesHeight: titleText.height + (subtitleText.visible ? subtitleText.height : 0)
    readonly property real _tileHeight: Math.max(1, _leading ? _leading.height : 0, _linesHeight,
                                                 _trailing ? _trailing.height : 0)
    readonly property real _tileY: _half(height) - _half(_tileHeight)
    readonly property real _tileWidth: width - leftPadding - rightPadding
    readonly property real _linesX: leftPadding + _leadingWidth + _gap
    readonly property real _linesWidth: _tileWidth - _leadingWidth - _gap - _trailingWidth

    implicitHeight: Math.max(54, _tileHeight + 2 * minVerticalPadding)

    Text {
        id: titleText
        objectName: "rowTitle"
        x: row._linesX
        y: row._tileY + row._half(row._tileHeight) - row._half(row._linesHeight)
        width: row._linesWidth
        text: row.title
        textFormat: Text.PlainText
        elide: Text.ElideRight
        font: Theme.bodyLarge
        color: row.foregroundColor === Theme.error ? Theme.error : Theme.onSurface
    }
    Text {
        id: subtitleText
        objectName: "rowSubtitle"
        visible: row.subtitle.length > 0
        x: row._linesX
        y: titleText.y + titleText.height
        width: row._linesWidth
        text: row.subtitle
        textFormat: Text.PlainText
        elide: Text.ElideRight
        font: Theme.bodyMedium
        color: row.foregroundColor
    }
    Rectangle {
        objectName: "divider"
        visible: row.hasDivider
        x: 14
        y: row.height - 1
        width: row.width - 28
        height: 1
        color: Theme.outlineVariant
        // Just below 1: drawn exactly as at 1 (it rounds to full strength),
        // but the software renderer no longer counts the line as opaque, so
        // the card under it is filled as one rectangle, not around the line.
        opacity: 0.999
    }
}

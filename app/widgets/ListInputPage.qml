import QtQuick
import Kalvento.Controls
import QtQml.Models
import Kalvento.L10n

// Edits an ordered list of texts: add, edit, select, select all, delete,
// reorder by dragging after a long press, reset. The first back request
// clears a selection; the next leaves, answering the working list through
// `finished`. With `keyed` the entries are {key, value} pairs (the map page).
CommonScaffold {
    id: page

    property var items: []
    property bool keyed: false
    property var titleBuilder: (item => keyed ? item.key : String(item))
    property var subtitleBuilder: (item => keyed ? item.value : "")
    property int keyMaxLength: 512
    property int valueMaxLength: 512
    signal finished(var result)

    readonly property var working: _working
    readonly property var selection: _selection
    readonly property bool changed: !_same(_working, _origin)
    property var _origin: []
    property var _working: []
    property var _selection: []

    function _id(item) { return keyed ? item.key : item }
    function _same(a, b) {
        if (a.length !== b.length) return false
        for (let i = 0; i < a.length; ++i)
            if (keyed ? (a[i].key !== b[i].key || a[i].value !== b[i].value) : a[i] !== b[i]) return false
        return true
    }
    function toggle(item) {
        const id = _id(item)
        _selection = _selection.indexOf(id) >= 0 ? _selection.filter(s => s !== id) : _selection.concat([id])
    }
    function selectAll() {
        const all = _working.map(_id)
        _selection = all.every(id => _selection.indexOf(id) >= 0) ? [] : all
    }
    function deleteSelected() {
        _working = _working.filter(i => _selection.indexOf(_id(i)) < 0)
        _selection = []
    }
    function move(from, to) {
        if (from === to || from < 0 || to < 0 || from >= _working.length || to >= _working.length) return
        const next = _working.slice()
        const [item] = next.splice(from, 1)
        next.splice(to, 0, item)
        _working = next
    }
    function reset() {
        Dialogs.show(confirmComponent, {}, page).then(ok => { if (ok === true) page._working = page._origin.slice() })
    }
    function addOrEdit(index) {
        const item = index >= 0 ? _working[index] : null
        const exists = (word, taken) => (t => taken(t) ? L10n.existsTip(word) : null)
        const props = { title: item !== null ? L10n.edit : L10n.add, keyMaxLength: keyMaxLength, valueMaxLength: valueMaxLength }
        if (keyed) {
            props.keyField = { label: L10n.key, value: item ? item.key : "",
                               validator: exists(L10n.key, t => _working.some((e, i) => i !== index && e.key === t)) }
            props.valueField = { label: L10n.value, value: item ? item.value : "", validator: null }
        } else {
            props.valueField = { label: L10n.value, value: item !== null ? item : "",
                                 validator: exists(L10n.value, t => _working.some((e, i) => i !== index && e === t)) }
        }
        return Dialogs.show(addComponent, props, page).then(r => {
            if (r === undefined || r === null || r === "") return
            const entry = keyed ? { key: r[0], value: r[1] } : r
            const next = _working.slice()
            if (index >= 0) next[index] = entry
            else next.push(entry)
            page._working = next
        })
    }
    // Back: a selection is cleared first; then the page answers its list.
    function requestLeave() {
        if (_selection.length > 0) {
            _selection = []
            return false
        }
        finished(_working.slice())
        return true
    }

    Component.onCompleted: {
        _origin = items.slice()
        _working = items.slice()
    }

    Component { id: addComponent; AddDialog {} }
    Component {
        id: confirmComponent
        CommonDialog {
            id: confirm
            Text {
                width: parent.width
                text: L10n.resetPageChangesTip
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: Theme.bodyMedium
                color: Theme.serviceText
            }
            actions: [
                TextButton { objectName: "cancel"; text: L10n.cancel; accent: Theme.accent; onClicked: confirm.close() },
                TextButton { objectName: "confirm"; text: L10n.confirm; accent: Theme.accent; onClicked: confirm.done(true) }
            ]
        }
    }

    CommonPopScope {
        popGuard: function () { return page.requestLeave() }
    }

    actions: [
        CommonMinIconButtonTheme {
            visible: page._selection.length > 0 || page.changed
            IconButton {
                objectName: "delete"
                visible: page._selection.length > 0
                tonal: true
                iconName: "delete"
                onClicked: page.deleteSelected()
            }
            IconButton {
                objectName: "reset"
                visible: page._selection.length === 0 && page.changed
                iconName: "replay"
                onClicked: page.reset()
            }
        },
        CommonMinFilledButtonTheme {
            TextButton {
                objectName: "selectAll"
                visible: page._selection.length > 0
                text: L10n.selectAll
                onClicked: page.selectAll()
            }
            TextButton {
                objectName: "add"
                visible: page._selection.length === 0
                tonal: true
                text: L10n.add
                onClicked: page.addOrEdit(-1)
            }
        }
    ]

    NullStatus {
        objectName: "noData"
        anchors.fill: parent
        visible: page._working.length === 0
        label: L10n.noData
        illustration: "data"
    }

    ListView {
        id: list
        objectName: "list"
        anchors { fill: parent; leftMargin: 16; rightMargin: 16; topMargin: 16 }
        visible: page._working.length > 0
        bottomMargin: 80
        clip: true
        model: DelegateModel {
            id: visual
            model: page._working
            delegate: Item {
                id: holder
                objectName: "holder:" + page._id(holder.modelData)
                required property var modelData
                required property int index
                readonly property bool armed: longPress.armed
                width: list.width
                height: row.implicitHeight
                ItemPositionProvider {
                    id: place
                    width: holder.width
                    position: Geometry.sectionPosition(holder.index, page._working.length)
                    ProxyDecoratorProvider {
                        id: lift
                        width: holder.width
                        // Only while dragged does the row count as the dragged copy.
                        proxyDecorated: drag.active
                        lift: drag.active ? 1 : 0
                        Behavior on lift { NumberAnimation { duration: Theme.ms(250); easing.type: Easing.InOutQuad } }
                        SelectedDecorationListItem {
                            id: row
                            objectName: "entry:" + page._id(holder.modelData)
                            width: holder.width
                            title: page.titleBuilder(holder.modelData)
                            subtitle: page.subtitleBuilder(holder.modelData)
                            isSelected: page._selection.indexOf(page._id(holder.modelData)) >= 0
                            isSelecting: page._selection.length > 0
                            onSelected: page.toggle(holder.modelData)
                            onActivated: page.addOrEdit(holder.index)
                        }
                    }
                }
                DragHandler {
                    id: drag
                    target: null
                    xAxis.enabled: false
                    yAxis.enabled: true
                    // A drag starts only after a long press on the entry: out
                    // of reach before it. The handler itself stays enabled,
                    // since one enabled after the press never sees it move.
                    dragThreshold: longPress.armed ? Qt.styleHints.startDragDistance : 1000000
                    onActiveChanged: {
                        if (!active) {
                            const to = Math.max(0, Math.min(page._working.length - 1,
                                Math.round(holder.index + translation.y / Math.max(1, holder.height))))
                            longPress.armed = false
                            page.move(holder.index, to)
                        }
                    }
                }
                TapHandler {
                    id: longPress
                    property bool armed: false
                    onLongPressed: armed = true
                    // Released without a drag: no longer armed. The move that
                    // starts the drag cancels this handler first, so the drag
                    // is looked at once that move has been handled.
                    onPressedChanged: if (!pressed) Qt.callLater(() => { if (!drag.active) armed = false })
                }
            }
        }
    }
}

import QtQuick
import Kalvento.Controls

// Edits an ordered text-to-text map: ListInputPage over {key, value} entries,
// selecting by key. The map comes and goes as [key, value] pairs, since a
// JavaScript object would put keys that look like numbers first.
ListInputPage {
    id: page
    property var map: []
    signal mapFinished(var pairs)
    keyed: true
    valueMaxLength: 2048
    Component.onCompleted: {
        const entries = map.map(p => ({ key: String(p[0]), value: String(p[1]) }))
        items = entries
        _origin = entries.slice()
        _working = entries.slice()
    }
    onFinished: result => mapFinished(result.map(e => [e.key, e.value]))
}

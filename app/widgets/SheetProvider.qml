import QtQuick
import Kalvento.Controls

// Tells the content which presentation it is in ("page", "bottomSheet" or
// "sideSheet") and, for nested editor sheets, the callback that closes the
// whole sheet. Content finds it with Sheets.providerOf. Its dependents bind
// to `notifiedType` and `notifiedNestedPop`, which follow a replacement only
// when both the type and the callback differ (equal types never notify);
// a call reads the current `nestedPop`.
Item {
    id: provider
    readonly property bool sheetProvider: true
    property string type: "page"
    property var nestedPop: null
    // The sheet (or page) it is shown in; closing answers through it.
    property var host: null

    readonly property string notifiedType: _settled ? _type : type
    readonly property var notifiedNestedPop: _settled ? _pop : nestedPop
    property bool _settled: false
    property string _type
    property var _pop: null
    function _replaced() {
        if (!_settled || type === _type || nestedPop === _pop)
            return
        _type = type
        _pop = nestedPop
    }
    onTypeChanged: _replaced()
    onNestedPopChanged: _replaced()
    Component.onCompleted: {
        _type = type
        _pop = nestedPop
        _settled = true
    }

    // A provider of the same type around `child` (reparented into it) with
    // another callback, under `parentItem`.
    function copyWith(parentItem, child, callback) {
        const copy = Qt.createComponent("SheetProvider.qml").createObject(parentItem,
            { type: provider.type, nestedPop: callback, host: provider.host })
        if (child) {
            child.parent = copy
        }
        return copy
    }
}

import QtQuick
import Kalvento.Controls
import QtQuick.Templates as T
import QtQuick.Controls.Material as M
import Kalvento.L10n

// The frame of a page: an app bar with title and actions (or the search
// field in search mode), a thin loading bar, the keyword chips, the body and
// a floating button that collapses while the body scrolls down.
Rectangle {
    id: scaffold

    // A ready-made bar replaces the built one entirely.
    property Component appBar: null
    default property alias body: bodyArea.data
    property alias backgroundColor: scaffold.color
    property string title
    property bool isLoading: false
    property list<Item> actions
    property Component floatingButton: null
    // {onSearch: function(text), autoAddSearch: bool, query: text or undefined}
    property var searchState: null
    property var keywordsUpdate: null
    // The body's scrolling view, whose user scrolls fold the floating button.
    property Flickable scrollTarget: null

    readonly property var keywords: _keywords
    readonly property bool inSearch: !!_searchState && _searchState.query !== undefined && _searchState.query !== null
    readonly property bool fabExtended: _fabExtended
    readonly property alias searchField: searchLoader.item

    property var _searchState: searchState
    property var _keywords: []
    property bool _fabExtended: true
    property bool _muteSearch: false

    color: Theme.surface

    function addKeyword(keyword) {
        if (_keywords.indexOf(keyword) >= 0)
            return
        _keywords = _keywords.concat([keyword])
    }
    function _deleteKeyword(keyword) {
        if (_keywords.indexOf(keyword) < 0)
            return
        _keywords = _keywords.filter(k => k !== keyword)
    }
    function _search(text) {
        if (_searchState && _searchState.onSearch)
            _searchState.onSearch(text)
    }
    function _updateSearchState(query) {
        const s = _searchState
        if (!s)
            return
        _searchState = { onSearch: s.onSearch, autoAddSearch: s.autoAddSearch, query: query }
    }
    function enterSearch() { _updateSearchState("") }
    function handleExitSearching() {
        if (!inSearch)
            return
        _muteSearch = true
        if (searchLoader.item)
            searchLoader.item.text = ""
        _muteSearch = false
        _search("")
        _updateSearchState(undefined)
    }
    function _handleClear() {
        if (searchLoader.item && searchLoader.item.text.length > 0)
            searchLoader.item.text = ""   // onSearch("") through the field's change
        else
            _updateSearchState(undefined)
    }
    function _sameSearch(a, b) {
        if (!a || !b)
            return !a && !b
        return a.onSearch === b.onSearch && a.autoAddSearch === b.autoAddSearch && a.query === b.query
    }
    // A page that hands over another search state also ends any search.
    onSearchStateChanged: if (!_sameSearch(searchState, _searchState)) _searchState = searchState

    on_KeywordsChanged: _reportKeywords()
    function _reportKeywords() {
        if (!keywordsUpdate)
            return
        const list = _keywords
        Qt.callLater(() => scaffold.keywordsUpdate && scaffold.keywordsUpdate(list))
    }
    // In search mode the close button is the only action.
    function _placeActions() {
        for (let i = 0; i < actions.length; ++i)
            actions[i].parent = inSearch ? actionStash : actionRow
    }
    onInSearchChanged: _placeActions()
    Item { id: actionStash; visible: false }
    Component.onCompleted: {
        _placeActions()
        _reportKeywords()
    }

    // Back while searching leaves the search and keeps the page.
    Loader {
        active: scaffold.inSearch
        sourceComponent: Item {
            CommonPopScope {
                popGuard: function () { scaffold.handleExitSearching(); return false }
            }
            SystemBackBlock {}
        }
    }

    Item {
        id: appBarArea
        objectName: "appBar"
        anchors { left: parent.left; right: parent.right; top: parent.top }
        height: customBar.item ? customBar.item.implicitHeight : 56
        z: 1

        Loader {
            id: customBar
            anchors.fill: parent
            sourceComponent: scaffold.appBar
        }

        Rectangle {
            id: builtBar
            visible: !scaffold.appBar
            anchors.fill: parent
            color: scaffold.inSearch ? (Theme.dark ? "#212121" : "#ffffff") : scaffold.color

            Row {
                id: leading
                anchors { left: parent.left; leftMargin: 4; verticalCenter: parent.verticalCenter }
                IconButton {
                    objectName: "searchBack"
                    visible: scaffold.inSearch
                    iconName: "arrow_back"
                    iconColor: "grey"
                    onClicked: scaffold.handleExitSearching()
                }
            }

            Text {
                objectName: "title"
                visible: !scaffold.inSearch
                anchors { left: leading.right; leftMargin: 12; right: actionRow.left; verticalCenter: parent.verticalCenter }
                text: scaffold.title
                textFormat: Text.PlainText
                font: Theme.titleLarge
                color: Theme.onSurface
                elide: Text.ElideRight
            }

            Loader {
                id: searchLoader
                active: scaffold.inSearch
                anchors { left: leading.right; leftMargin: 4; right: actionRow.left; verticalCenter: parent.verticalCenter }
                sourceComponent: T.TextField {
                    objectName: "searchField"
                    focus: true
                    maximumLength: 256
                    placeholderText: L10n.search
                    placeholderTextColor: "grey"
                    font: Theme.titleLarge
                    color: Theme.onSurface
                    verticalAlignment: TextInput.AlignVCenter
                    Component.onCompleted: forceActiveFocus()
                    onTextChanged: if (!scaffold._muteSearch) scaffold._search(text)
                }
            }

            ActionRow {
                id: actionRow
                anchors { right: parent.right; verticalCenter: parent.verticalCenter }
                IconButton {
                    objectName: "searchButton"
                    visible: !scaffold.inSearch && !!scaffold._searchState && !!scaffold.searchState
                             && scaffold.searchState.autoAddSearch === true
                    iconName: "search"
                    onClicked: scaffold.enterSearch()
                }
                IconButton {
                    objectName: "searchClose"
                    visible: scaffold.inSearch
                    iconName: "close"
                    iconColor: "grey"
                    onClicked: scaffold._handleClear()
                }
            }
        }

        M.ProgressBar {
            objectName: "loadingBar"
            visible: scaffold.isLoading
            indeterminate: true
            anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
            M.Material.accent: Theme.primary
        }
    }

    Flow {
        id: keywordRow
        objectName: "keywordRow"
        anchors { left: parent.left; right: parent.right; top: appBarArea.bottom }
        visible: scaffold._keywords.length > 0
        height: visible ? implicitHeight : 0
        padding: visible ? 16 : 0
        spacing: 8
        Repeater {
            model: scaffold._keywords
            CommonChip {
                required property string modelData
                objectName: "keyword:" + modelData
                label: modelData
                type: "delete"
                onPressed: scaffold._deleteKeyword(modelData)
            }
        }
    }

    Item {
        id: bodyArea
        objectName: "body"
        anchors { left: parent.left; right: parent.right; top: keywordRow.bottom; bottom: parent.bottom }
    }

    property real _lastContentY: 0
    Connections {
        target: scaffold.scrollTarget
        function onContentYChanged() {
            const f = scaffold.scrollTarget
            if (f.moving || f.dragging || f.flicking) {
                if (f.contentY > scaffold._lastContentY) scaffold._fabExtended = false
                else if (f.contentY < scaffold._lastContentY) scaffold._fabExtended = true
            }
            scaffold._lastContentY = f.contentY
        }
    }

    Loader {
        id: fab
        objectName: "floatingButton"
        anchors { right: parent.right; bottom: parent.bottom; margins: 16 }
        sourceComponent: scaffold.floatingButton
        z: 2
        Binding {
            target: fab.item
            property: "extended"
            value: scaffold._fabExtended
            when: !!fab.item && fab.item.hasOwnProperty("extended")
        }
    }
}

pragma Singleton
import QtQuick
import Kalvento.Service

// The ways into the service pages that several screens share. Each takes
// the navigator (a KalventoPageStack) the page is pushed on and the snack
// bar the page reports on; all return at once except where noted.
QtObject {
    id: pages

    // The account's purchase and recharge pages; a shell without them gets
    // the request instead.
    property url accountServicePage: Qt.resolvedUrl("KalventoAccountServiceView.qml")
    signal accountServiceRequested(string service)

    readonly property KalventoLineBannerModel _line: KalventoLineBannerModel {}
    readonly property Component _support: Component { KalventoSupportModel {} }

    function openKalventoPage(navigator, url, properties, onResult) {
        if (!navigator) return null
        return navigator.openPage(url, properties || {}, onResult)
    }

    // Pushes the guidance; onClosed runs when it is closed.
    function openKalventoRecoveryPage(navigator, issue, primaryLabel, onPrimary, secondaryLabel, onSecondary, onClosed) {
        return openKalventoPage(navigator, Qt.resolvedUrl("KalventoRecoveryPage.qml"), {
            issue: issue, primaryLabel: primaryLabel, onPrimary: onPrimary,
            secondaryLabel: secondaryLabel || "", onSecondary: onSecondary || null,
            navigator: navigator
        }, onClosed)
    }

    // Closes the guidance when it is the page on top; nothing otherwise.
    function closeRecovery(navigator) {
        if (navigator && navigator.depth > 1 && navigator.currentItem
                && navigator.currentItem.objectName === "kalvento-recovery-page")
            navigator.closePage(undefined)
    }

    function openKalventoCoreStatus(navigator, snackBar) {
        return openKalventoPage(navigator, Qt.resolvedUrl("KalventoCoreStatusPage.qml"),
                                { navigator: navigator, snackBar: snackBar })
    }

    function openKalventoAnnouncements(navigator, snackBar) {
        return openKalventoPage(navigator, Qt.resolvedUrl("KalventoAnnouncementsPage.qml"),
                                { navigator: navigator, snackBar: snackBar })
    }

    // The remote configuration's support address in the browser; the snack
    // bar tells why not, while page (the caller) still exists.
    function openKalventoSupport(page, snackBar) {
        const support = _support.createObject(page || pages)
        support.snack.connect(text => { if (snackBar) snackBar.show(text) })
        support.finished.connect(() => support.destroy())
        support.open()
    }

    function openAccountService(navigator, snackBar, service) {
        const component = Qt.createComponent(accountServicePage)
        if (component.status !== Component.Ready) {
            accountServiceRequested(service)
            return
        }
        openKalventoPage(navigator, component, { service: service, navigator: navigator, snackBar: snackBar })
    }

    // The guidance for a line problem, with the buttons that fit it; each
    // first closes the guidance.
    function openLineRecovery(navigator, snackBar, issue) {
        const buttons = KalventoRecovery.lineButtons(issue)
        if (!buttons.primary) return
        const act = action => () => {
            closeRecovery(navigator)
            if (action === "purchase" || action === "recharge") openAccountService(navigator, snackBar, action)
            else if (action === "support") openKalventoSupport(navigator, snackBar)
            else _line.resync()
        }
        openKalventoRecoveryPage(navigator, issue, buttons.primaryLabel, act(buttons.primary),
                                 buttons.secondaryLabel || "", buttons.secondary ? act(buttons.secondary) : null)
    }
}

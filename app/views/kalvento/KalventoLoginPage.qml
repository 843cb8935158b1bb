import QtQuick
import QtQuick.Templates as T
import Kalvento.Controls
import Kalvento.L10n
import Kalvento.Service

// The sign-in page: the welcome panel from 920 pixels, the login card with
// the access-point picker, e-mail, password and, when asked, the second-step
// code; registration, password reset and online support below it.
Rectangle {
    id: page
    objectName: "kalvento-login-page"
    // Where the account access page opens; none: it cannot.
    property var navigator: null
    property var snackBar: null
    readonly property bool wide: width >= 920
    readonly property bool narrow: width < 520
    readonly property real welcomeWidth: Math.min(500, Math.max(340, width * 0.36))
    property bool passwordHidden: true
    property bool remember: true
    property var fieldErrors: ({})
    readonly property alias model: model
    color: Theme.servicePage

    KalventoLoginModel {
        id: model
        onLoggedIn: { password.text = ""; if (code.item) code.item.text = "" }
        onPickerRequested: (options, selected) => { picker.active = true; picker.item.openWith(options, selected) }
        onPickerFailed: failure.active = true
        onSnack: text => page.say(text)
    }

    function say(text) { if (snackBar) snackBar.show(text) }
    // The second-step code field is made when first asked for.
    function codeText() { return code.item ? code.item.text : "" }
    function submit() {
        if (model.busy) return
        fieldErrors = model.check(email.text, password.text, codeText())
        if (Object.keys(fieldErrors).length > 0) return
        page.forceActiveFocus()
        model.submit(email.text, password.text, codeText(), remember)
    }
    function openAccess(mode) {
        if (!navigator) return
        navigator.openPage(Qt.resolvedUrl("KalventoAccountAccessPage.qml"),
                           { mode: mode, initialEmail: email.text.trim(), navigator: navigator, snackBar: snackBar },
                           result => {
            const text = model.accessReturnedText(mode, result || "")
            if (text.length === 0) return
            email.text = result
            password.text = ""
            page.say(text)
        })
    }

    // What the first frame does not show is made when it is first shown.
    Loader {
        id: welcome
        objectName: "kalvento-welcome-panel"
        visible: page.wide
        active: page.wide
        width: page.wide ? page.welcomeWidth : 0
        height: page.height
        sourceComponent: WelcomePanel { label: model.desktopClientLabel }
    }

    Flickable {
        id: scroller
        x: welcome.width
        width: page.width - welcome.width
        height: page.height
        contentHeight: Math.max(height, card.height + 2 * card.outerV)
        clip: true
        KalventoCard {
            id: card
            objectName: "kalvento-login-card"
            readonly property real outerH: page.narrow ? 16 : 32
            readonly property real outerV: page.narrow ? 18 : 28
            width: Math.min(440, scroller.width - 2 * outerH)
            x: (scroller.width - width) / 2
            y: Math.max(outerV, (scroller.height - height) / 2)
            height: form.implicitHeight + 2 * padding
            padding: page.narrow ? 20 : 30
            radius: page.narrow ? 14 : 22
            shadow: true
            Column {
                id: form
                width: card.width - 2 * card.padding
                spacing: 16

                T.Button {
                    id: pickerButton
                    objectName: "kalvento-endpoint-picker"
                    anchors.right: parent.right
                    enabled: !model.busy && !model.pickerBusy
                    onClicked: model.chooseEndpoint()
                    implicitHeight: 32
                    implicitWidth: pickerRow.implicitWidth + 16
                    contentItem: Row {
                        id: pickerRow
                        spacing: 6
                        leftPadding: 8
                        Icon { visible: !model.pickerBusy; name: "hub"; size: 22; color: Theme.serviceText; anchors.verticalCenter: parent.verticalCenter }
                        KalventoSpinner { visible: model.pickerBusy; width: 18; height: 18; anchors.verticalCenter: parent.verticalCenter }
                        Text {
                            objectName: "accessPointLabel"
                            text: model.accessPointLabel
                            textFormat: Text.PlainText
                            font: Theme.font(12, Font.Medium)
                            color: pickerButton.enabled ? Theme.serviceText : Theme.serviceDisabledForeground
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }
                    background: Rectangle { radius: 8; color: KalventoStyle.overlay(pickerButton.pressed, pickerButton.hovered) }
                }
                Column {
                    spacing: 6
                    Text { text: "欢迎来到Tellurio"; textFormat: Text.PlainText; font.family: Theme.bodyMedium.family; font.pixelSize: 24; font.weight: Font.DemiBold; font.letterSpacing: -0.4; color: Theme.serviceText }
                    Text { text: "使用邮箱登录Tellurio账户"; textFormat: Text.PlainText; font: Theme.font(13, Font.Normal); color: Theme.serviceMuted }
                }
                KalventoMadeWhenWanted {
                    wanted: model.restoring
                    width: parent.width
                    sourceComponent: Column {
                        spacing: 12
                        KalventoSpinner { width: 34; height: 34; stroke: 3; anchors.horizontalCenter: parent.horizontalCenter }
                        Text { anchors.horizontalCenter: parent.horizontalCenter; text: "正在恢复登录状态…"; textFormat: Text.PlainText; color: Theme.serviceMuted; font: Theme.bodyMedium }
                    }
                }
                Column {
                    id: fields
                    visible: !model.restoring
                    width: parent.width
                    spacing: 16
                    KalventoField {
                        id: email
                        objectName: "kalvento-email-field"
                        width: parent.width
                        label: "邮箱"
                        hint: "请输入邮箱地址"
                        prefixIcon: "mail"
                        enabled: !model.busy
                        errorText: page.fieldErrors.email || ""
                        inputMethodHints: Qt.ImhEmailCharactersOnly
                        onTextChanged: model.prepareSignIn()
                        onAccepted: password.input.forceActiveFocus()
                    }
                    KalventoField {
                        id: password
                        objectName: "kalvento-password-field"
                        width: parent.width
                        label: "密码"
                        hint: "请输入密码"
                        prefixIcon: "lock"
                        enabled: !model.busy
                        echoMode: page.passwordHidden ? TextInput.Password : TextInput.Normal
                        errorText: page.fieldErrors.password || ""
                        onTextChanged: model.prepareSignIn()
                        onAccepted: model.codeRequired ? code.item.input.forceActiveFocus() : page.submit()
                        IconButton {
                            objectName: "kalvento-password-toggle"
                            iconName: page.passwordHidden ? "visibility" : "visibility_off"
                            iconColor: Theme.serviceMuted
                            enabled: !model.busy
                            anchors.verticalCenter: parent.verticalCenter
                            Accessible.name: page.passwordHidden ? "显示密码" : "隐藏密码"
                            onClicked: page.passwordHidden = !page.passwordHidden
                        }
                    }
                    KalventoMadeWhenWanted {
                        id: code
                        wanted: model.codeRequired
                        width: parent.width
                        sourceComponent: KalventoField {
                            objectName: "kalvento-otp-field"
                            label: "二步验证码"
                            hint: "请输入二步验证码"
                            prefixIcon: "verified_user"
                            enabled: !model.busy
                            inputMethodHints: Qt.ImhDigitsOnly
                            validator: RegularExpressionValidator { regularExpression: /[0-9]*/ }
                            errorText: page.fieldErrors.code || ""
                            onAccepted: page.submit()
                        }
                    }
                    Item {
                        width: parent.width
                        height: 32
                        Row {
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 8
                            T.CheckBox {
                                id: rememberBox
                                objectName: "kalvento-remember-login"
                                checked: page.remember
                                enabled: !model.busy
                                onToggled: page.remember = checked
                                implicitWidth: 18; implicitHeight: 18
                                indicator: Rectangle {
                                    anchors.fill: parent
                                    radius: 4
                                    color: !rememberBox.enabled ? Theme.serviceDisabledSurface : rememberBox.checked ? Theme.accent : Theme.serviceField
                                    border.width: rememberBox.checked ? 0 : 1.4
                                    border.color: Theme.serviceMuted
                                    Icon { anchors.centerIn: parent; visible: rememberBox.checked; name: "check"; size: 14; color: "#FFFFFF" }
                                }
                            }
                            Text { text: "记住登录"; textFormat: Text.PlainText; color: Theme.serviceMuted; font: Theme.font(13, Font.Normal); anchors.verticalCenter: parent.verticalCenter }
                        }
                        KalventoButton {
                            objectName: "kalvento-forgot-password"
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            kind: "link"
                            text: "忘记密码？"
                            enabled: !model.busy
                            onClicked: page.openAccess(1)
                        }
                    }
                    Item {
                        width: parent.width
                        height: banner.visible ? banner.height : 4
                        Behavior on height { NumberAnimation { duration: Theme.ms(180) } }
                        KalventoMadeWhenWanted {
                            id: banner
                            wanted: model.errorText.length > 0
                            width: parent.width
                            sourceComponent: KalventoErrorBanner {
                                objectName: "kalvento-login-error"
                                message: model.errorText
                            }
                        }
                    }
                    KalventoMadeWhenWanted {
                        wanted: model.showUseAutomatic
                        sourceComponent: KalventoButton {
                            objectName: "kalvento-endpoint-use-auto"
                            kind: "link"
                            text: L10n.clientAccessPointUseAuto
                            enabled: !model.busy
                            onClicked: model.useAutomatic()
                        }
                    }
                    KalventoButton {
                        objectName: "kalvento-login-button"
                        width: parent.width
                        kind: "primary"
                        enabled: !model.busy
                        busyIndicator: model.authenticating
                        text: model.authenticating ? L10n.clientLoginConnecting : "登录"
                        onClicked: page.submit()
                    }
                    Row {
                        anchors.horizontalCenter: parent.horizontalCenter
                        Text { text: "还没有账户？"; textFormat: Text.PlainText; color: Theme.serviceMuted; font: Theme.font(13, Font.Normal); anchors.verticalCenter: parent.verticalCenter }
                        KalventoButton {
                            objectName: "kalvento-register-link"
                            kind: "link"
                            text: "前往注册"
                            onClicked: page.openAccess(0)
                        }
                    }
                    Rectangle { width: parent.width; height: 1; color: Theme.serviceBorder }
                    Row {
                        anchors.horizontalCenter: parent.horizontalCenter
                        spacing: 4
                        Icon { name: "headset_mic"; size: 17; color: Theme.serviceMuted; anchors.verticalCenter: parent.verticalCenter }
                        Text { text: "登录遇到问题？"; textFormat: Text.PlainText; color: Theme.serviceMuted; font: Theme.font(13, Font.Normal); anchors.verticalCenter: parent.verticalCenter }
                        KalventoButton {
                            objectName: "kalvento-support-link"
                            kind: "link"
                            text: "联系在线客服"
                            onClicked: model.openSupport()
                        }
                    }
                }
            }
        }
    }

    Loader {
        id: picker
        anchors.fill: parent
        active: false
        sourceComponent: EndpointPicker { onChosen: number => model.answerPicker(number) }
    }
    Loader {
        id: failure
        anchors.fill: parent
        active: false
        sourceComponent: failureNotice
    }
    Component {
        id: failureNotice
        Rectangle {
            objectName: "kalvento-endpoint-failure"
            color: Qt.rgba(0, 0, 0, 0.38)
            MouseArea { anchors.fill: parent; onClicked: failure.active = false }
            KalventoCard {
                anchors.centerIn: parent
                width: Math.min(360 + 48, parent.width - 48)
                height: failureColumn.implicitHeight + 48
                padding: 24
                radius: 22
                Column {
                    id: failureColumn
                    width: parent.width
                    spacing: 12
                    Text { text: L10n.clientAccessPointTitle; textFormat: Text.PlainText; font: Theme.font(20, Font.Bold); color: Theme.serviceText }
                    Text { width: parent.width; text: L10n.clientAccessPointLoadFailed; textFormat: Text.PlainText; wrapMode: Text.Wrap; lineHeight: 1.6; font: Theme.font(13, Font.Normal); color: Theme.serviceMuted }
                    KalventoButton { anchors.right: parent.right; kind: "link"; text: L10n.confirm; onClicked: failure.active = false }
                }
            }
        }
    }
}

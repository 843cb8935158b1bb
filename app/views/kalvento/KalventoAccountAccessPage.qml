import QtQuick
import Kalvento.Controls
import Kalvento.Service

// Registration (mode 0) or password reset (mode 1) with an e-mail code;
// closes with the trimmed e-mail on success, or with nothing on back.
Rectangle {
    id: page
    objectName: "kalvento-access-page"
    property int mode: 0
    property string initialEmail
    property var navigator: null
    property var snackBar: null
    property bool passwordsHidden: true
    property var fieldErrors: ({})
    readonly property alias model: model
    readonly property bool compact: width < 600
    readonly property bool narrowForm: card.width - 2 * card.padding < 430
    color: Theme.servicePage

    KalventoAccountAccessModel {
        id: model
        mode: page.mode
        onFinished: email => page.close(email)
        onSnack: text => { if (page.snackBar) page.snackBar.show(text) }
        onClearCode: code.text = ""
    }
    Component.onCompleted: { email.text = initialEmail; model.start() }

    function close(result) { if (navigator) navigator.closePage(result) }
    function submit() {
        if (model.busy) return
        fieldErrors = model.check(email.text, code.text, invite.text, password.text, confirmation.text)
        if (Object.keys(fieldErrors).length > 0) return
        page.forceActiveFocus()
        model.submit(email.text, code.text, invite.text, password.text, confirmation.text)
    }

    Item {
        id: header
        width: parent.width
        height: page.compact ? 72 : 88
        IconButton {
            objectName: "kalvento-access-back"
            x: 12
            anchors.verticalCenter: parent.verticalCenter
            iconName: "arrow_back"
            iconColor: Theme.serviceText
            Accessible.name: "返回登录"
            onClicked: page.close(undefined)
        }
        Column {
            x: 64
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - x - 16
            spacing: 2
            Text { text: page.mode === 0 ? "创建账户" : "账户安全"; textFormat: Text.PlainText; font: Theme.bodySmall; color: Theme.serviceMuted }
            Text { width: parent.width; elide: Text.ElideRight; text: page.mode === 0 ? "注册Tellurio账户" : "重置登录密码"; textFormat: Text.PlainText; font: Theme.font(page.compact ? 22 : 26, Font.DemiBold); color: Theme.serviceText }
        }
    }
    Flickable {
        id: scroller
        anchors { top: header.bottom; left: parent.left; right: parent.right; bottom: parent.bottom }
        readonly property real side: width < 380 ? 12 : width < 720 ? 20 : 32
        contentHeight: content.height + (height < 640 ? 6 : 14) + 32
        clip: true
        Column {
            id: content
            y: scroller.height < 640 ? 6 : 14
            width: Math.min(820, scroller.width - 2 * scroller.side)
            x: (scroller.width - width) / 2
            spacing: 16
            Rectangle {
                width: parent.width
                height: intro.implicitHeight + 2 * intro.pad
                radius: 16
                color: Theme.serviceSoft
                border.width: 1
                border.color: Theme.serviceBorder
                Row {
                    id: intro
                    readonly property real pad: page.compact ? 16 : 18
                    x: pad; y: pad
                    width: parent.width - 2 * pad
                    spacing: 14
                    Rectangle {
                        width: 46; height: 46; radius: 13
                        color: Theme.alpha(Theme.accent, 26)
                        Icon { anchors.centerIn: parent; name: page.mode === 0 ? "person_add" : "password"; color: Theme.accent }
                    }
                    Column {
                        width: intro.width - 60
                        spacing: 4
                        Text { width: parent.width; wrapMode: Text.Wrap; text: page.mode === 0 ? "使用邮箱创建Tellurio账户" : "通过邮箱验证重置密码"; textFormat: Text.PlainText; font: Theme.font(page.compact ? 16 : 18, Font.DemiBold); color: Theme.serviceText }
                        Text {
                            width: parent.width
                            wrapMode: Text.Wrap
                            textFormat: Text.PlainText
                            font: Theme.bodySmall
                            color: Theme.serviceMuted
                            text: page.mode === 1 ? "重置成功后，已有客户端登录状态将失效。"
                                : model.showEmailVerification ? "验证邮箱后即可完成注册，注册成功后返回登录。" : "当前无需邮箱验证码，填写账户信息即可注册。"
                        }
                    }
                }
            }
            KalventoCard {
                id: card
                objectName: "kalvento-access-card"
                width: parent.width
                height: (model.loadingSettings ? 32 * 2 + 32 : form.implicitHeight) + 2 * padding
                radius: 22
                shadow: true
                padding: width < 420 ? 18 : 28
                KalventoSpinner {
                    visible: model.loadingSettings
                    width: 32; height: 32; stroke: 3
                    anchors.centerIn: parent
                }
                Column {
                    id: form
                    visible: !model.loadingSettings
                    width: parent.width
                    spacing: 14
                    KalventoField {
                        id: email
                        objectName: "kalvento-access-email"
                        width: parent.width
                        label: "邮箱"; hint: "请输入邮箱地址"; prefixIcon: "mail"
                        fill: Theme.serviceSoft; radius: 11; focusedBorder: 1.4
                        enabled: !model.busy
                        errorText: page.fieldErrors.email || ""
                        onAccepted: (model.showEmailVerification ? code : page.mode === 0 ? invite : password).input.forceActiveFocus()
                    }
                    KalventoField {
                        id: code
                        objectName: "kalvento-access-code"
                        visible: model.showEmailVerification
                        width: parent.width
                        label: "邮箱验证码"; hint: "请输入 6 位验证码"; prefixIcon: "verified"
                        fill: Theme.serviceSoft; radius: 11; focusedBorder: 1.4
                        enabled: !model.busy
                        maximumLength: 6
                        validator: RegularExpressionValidator { regularExpression: /[0-9]*/ }
                        inputMethodHints: Qt.ImhDigitsOnly
                        errorText: page.fieldErrors.code || ""
                        onAccepted: (page.mode === 0 ? invite : password).input.forceActiveFocus()
                        KalventoButton {
                            objectName: "kalvento-access-send-code"
                            visible: !page.narrowForm
                            kind: "link"
                            anchors.verticalCenter: parent.verticalCenter
                            text: model.sendCodeLabel
                            enabled: model.canSendCode
                            onClicked: model.sendCode(email.text)
                        }
                    }
                    KalventoButton {
                        objectName: "kalvento-access-send-code-below"
                        visible: page.narrowForm && model.showEmailVerification
                        anchors.right: parent.right
                        kind: "outlined"
                        text: model.sendCodeLabel
                        enabled: model.canSendCode
                        onClicked: model.sendCode(email.text)
                    }
                    KalventoField {
                        id: invite
                        objectName: "kalvento-access-invite-code"
                        visible: page.mode === 0
                        width: parent.width
                        label: model.inviteRequired ? "邀请码" : "邀请码（选填）"
                        hint: model.inviteRequired ? "请输入邀请码" : "如有邀请码可在此填写"
                        prefixIcon: "card_giftcard"
                        fill: Theme.serviceSoft; radius: 11; focusedBorder: 1.4
                        enabled: !model.busy
                        errorText: page.fieldErrors.invite || ""
                        onAccepted: password.input.forceActiveFocus()
                    }
                    KalventoField {
                        id: password
                        objectName: "kalvento-access-password"
                        width: parent.width
                        label: "新密码"; hint: "至少 " + model.minPasswordLength + " 个字符"; prefixIcon: "lock"
                        fill: Theme.serviceSoft; radius: 11; focusedBorder: 1.4
                        enabled: !model.busy
                        echoMode: page.passwordsHidden ? TextInput.Password : TextInput.Normal
                        errorText: page.fieldErrors.password || ""
                        onAccepted: confirmation.input.forceActiveFocus()
                        IconButton {
                            objectName: "kalvento-access-password-toggle"
                            width: 44; height: 44
                            anchors.verticalCenter: parent.verticalCenter
                            iconName: page.passwordsHidden ? "visibility" : "visibility_off"
                            iconColor: Theme.serviceMuted
                            enabled: !model.busy
                            onClicked: page.passwordsHidden = !page.passwordsHidden
                        }
                    }
                    KalventoField {
                        id: confirmation
                        objectName: "kalvento-access-confirmation"
                        width: parent.width
                        label: "确认新密码"; hint: "再次输入新密码"; prefixIcon: "lock_reset"
                        fill: Theme.serviceSoft; radius: 11; focusedBorder: 1.4
                        enabled: !model.busy
                        echoMode: page.passwordsHidden ? TextInput.Password : TextInput.Normal
                        errorText: page.fieldErrors.confirmation || ""
                        onAccepted: if (!model.busy) page.submit()
                    }
                    Rectangle {
                        objectName: "kalvento-access-error"
                        visible: model.errorText.length > 0
                        width: parent.width
                        height: errorRow.implicitHeight + 24
                        radius: 10
                        color: Theme.alpha(Theme.danger, 23)
                        border.width: 1
                        border.color: Theme.alpha(Theme.danger, 87)
                        Row {
                            id: errorRow
                            x: 14; y: 12
                            width: parent.width - 28
                            spacing: 8
                            Icon { name: "error"; size: 19; color: Theme.danger }
                            Text { width: errorRow.width - 27; text: model.errorText; textFormat: Text.PlainText; wrapMode: Text.Wrap; color: Theme.danger; font: Theme.bodyMedium }
                        }
                    }
                    KalventoButton {
                        objectName: page.mode === 0 ? "kalvento-register-submit" : "kalvento-reset-submit"
                        width: parent.width
                        implicitHeight: 50
                        radius: 12
                        kind: "primary"
                        enabled: !model.busy
                        busyIndicator: model.submitting
                        text: model.submitting ? "" : page.mode === 0 ? "完成注册" : "确认重置密码"
                        onClicked: page.submit()
                    }
                }
            }
        }
    }
}

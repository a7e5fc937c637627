import QtQuick

// Sign-in page: sign in, create an account, the verification notice, the
// password reset request and its notice.
Item {
    id: loginPage
    objectName: "loginPage"

    // 0 sign in, 1 create account, 2 verify account, 3 reset password,
    // 4 reset password complete
    property int subPage: 0
    // Address last used for a registration or a reset (shown in the notices).
    property string lastEmail: ""
    // The service's answer, shown in red above the main button.
    property string serverMessage: ""
    // A main button pushed down by a long message ends at the latest level
    // with the picture on the left.
    readonly property real mainButtonLowestY: picture.y + picture.height - 36

    readonly property string emailPattern: "^\\S+@[a-zA-Z0-9-]+(\\.[a-zA-Z0-9-]+)*\\.[a-zA-Z0-9]{1,64}$"
    // No special characters: ASCII ~!@#$%^&*()<>?:"{}, and their full-width
    // and CJK counterparts.
    readonly property string namePattern: "^[^~!@#$%\\^&*()<>?:\"{},"
        + "\uFF01\u3001\uFFE5\u2026\uFF08\uFF09\uFF1F\uFF1A\u2018\u2019\u3002\uFF0C\u201C\u201D"
        + "\u3010\u3011\u300A\u300B\u3008\u3009\uFF5B\uFF5D\u300C\u300D\u300E\u300F\uFE43\uFE44"
        + "\u3014\u3015\uFF5E]*$"

    // Providers whose addresses are no work addresses: large free e-mail
    // services, then disposable ones.
    readonly property var providerDomains: [
        "gmail.com", "googlemail.com", "yahoo.com", "hotmail.com", "outlook.com",
        "live.com", "msn.com", "aol.com", "icloud.com", "me.com", "mail.com",
        "gmx.com", "yandex.com", "protonmail.com", "zoho.com", "qq.com", "163.com",
        "mailinator.com", "guerrillamail.com", "10minutemail.com", "tempmail.com",
        "temp-mail.org", "yopmail.com", "throwawaymail.com", "trashmail.com",
        "sharklasers.com", "getnada.com", "dispostable.com", "maildrop.cc",
        "fakeinbox.com", "mintemail.com"
    ]

    function isNotCompanyEmail(address) {
        var parts = address.toLowerCase().split("@")
        if (parts.length !== 2)
            return false
        var domain = parts[1]
        for (var i = 0; i < providerDomains.length; ++i) {
            var d = providerDomains[i]
            if (domain === d || domain.endsWith("." + d))
                return true
        }
        return false
    }

    // Completeness check of each field; true when all are valid.
    function checkAll(fields) {
        var ok = true
        for (var i = 0; i < fields.length; ++i) {
            fields[i].check(true)
            ok = fields[i].valid && ok
        }
        return ok
    }

    function signIn() {
        serverMessage = ""
        if (checkAll([signInEmail, signInPassword]))
            network.login(signInEmail.text, signInPassword.text)
    }

    function createAccount() {
        serverMessage = ""
        var ok = checkAll([firstName, lastName, regEmail, regPassword, regConfirm])
        if (!ok || regPassword.text !== regConfirm.text)
            return
        lastEmail = regEmail.text
        network.registerUser(firstName.text, lastName.text, regEmail.text, regPassword.text)
    }

    function sendReset() {
        serverMessage = ""
        if (!checkAll([resetEmail]))
            return
        lastEmail = resetEmail.text
        network.resetPassword(resetEmail.text)
    }

    onSubPageChanged: {
        serverMessage = ""
        if (subPage === 0) {
            signInEmail.forceActiveFocus()
        } else if (subPage === 1) {
            for (var f of [firstName, lastName, regEmail, regPassword, regConfirm])
                f.reset()
            firstName.forceActiveFocus()
        } else if (subPage === 3) {
            resetEmail.reset()
            resetEmail.forceActiveFocus()
        }
    }

    // Whenever the sign-in form shows, typing goes to the e-mail field.
    onVisibleChanged: if (visible && subPage === 0) signInEmail.forceActiveFocus()
    Component.onCompleted: if (subPage === 0) signInEmail.forceActiveFocus()

    Connections {
        target: network
        function onLoginSuccess(jsonObj) {
            deviceControl.loginSuccess(jsonObj)
            signInEmail.reset()
            signInPassword.reset()
            signInButton.forceActiveFocus()
        }
        function onLoginFailed(errorMsg) { loginPage.serverMessage = errorMsg }
        function onRegistrationSuccess() { loginPage.subPage = 2 }
        function onRegistrationFailed(errorMsg) { loginPage.serverMessage = errorMsg }
        function onPasswordResetSent() { loginPage.subPage = 4 }
        function onPasswordResetFailed(errorMsg) { loginPage.serverMessage = errorMsg }
    }

    component Title: LatoBoldLabel {
        y: 84
        font.pixelSize: 36
    }
    component SubTitle: LatoRegularLabel {
        y: 143
        font.pixelSize: 14
        color: "#BBC7CE"
    }
    component Link: LatoRegularLabel {
        id: link
        signal activated()
        font.pixelSize: 14
        color: "#4DAF4E"
        font.underline: activeFocus
        activeFocusOnTab: true
        Keys.onReturnPressed: link.activated()
        Keys.onEnterPressed: link.activated()
        Keys.onSpacePressed: link.activated()
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: link.activated()
        }
    }
    component MainButton: QuickButton {
        property alias text: label.text
        // Where the layout puts the button; it moves down only to make room
        // for a long server message above it.
        property real layoutY: 0
        property Item message: null
        y: message && message.visible ? Math.max(layoutY, message.y + message.height + 6) : layoutY
        width: 375
        height: 36
        radius: 18
        activeFocusOnTab: true
        LatoRegularLabel {
            id: label
            anchors.centerIn: parent
            font.pixelSize: 16
        }
    }
    component ServerMessage: Text {
        // Just above the main button (at `buttonY` in the layout), but never
        // above `below`: a long message wraps downwards and pushes the button
        // instead of growing over the text above it. The button goes no lower
        // than `mainButtonLowestY`; what does not fit above it then is cut
        // with an ellipsis.
        property real below: 0
        property real buttonY: 0
        height: Math.min(implicitHeight, loginPage.mainButtonLowestY - 6 - below)
        y: Math.max(below, buttonY - 6 - height)
        elide: Text.ElideRight
        visible: loginPage.serverMessage.length > 0
        text: loginPage.serverMessage
        color: "#DB4747"
        font.family: LatoRegular
        font.pixelSize: 14
        width: 375
        wrapMode: Text.Wrap
    }

    Image {
        id: picture
        x: 26
        y: 58
        width: 437
        height: 576
        source: loginPage.subPage === 1 ? "qrc:/images/background_2_437x576.png"
                                        : "qrc:/images/background_1_437x576.png"
        Image {
            x: 20
            y: 20
            source: "qrc:/images/velk_logo_84x26.png"
        }
    }

    // 0: sign in
    Item {
        objectName: "signInPage"
        x: 521
        width: 375
        height: parent.height
        visible: loginPage.subPage === 0

        Title { text: "Sign In" }
        Row {
            y: 143
            spacing: 4
            SubTitle { y: 0; text: "Don’t have an account?" }
            Link {
                objectName: "createAccountLink"
                text: "Create an account"
                onActivated: loginPage.subPage = 1
            }
        }
        QuickTextField {
            id: signInEmail
            objectName: "signInEmail"
            y: 193
            placeholderText: "Email"
            allowedChars: loginPage.emailPattern
            errorMessage: "The format is incorrect"
            nextFocusItem: signInPassword
        }
        QuickTextField {
            id: signInPassword
            objectName: "signInPassword"
            y: 193 + 38 + 25
            placeholderText: "Password"
            enablePasswordMode: true
            maximumLength: 32
            onEnterAction: function() { loginPage.signIn() }
        }
        Link {
            id: forgotLink
            objectName: "forgotPasswordLink"
            anchors.right: parent.right
            y: signInPassword.y + signInPassword.height + 10
            text: "Forgot Password?"
            color: "#80BBC7CE"
            onActivated: loginPage.subPage = 3
        }
        ServerMessage {
            id: signInMessage
            objectName: "signInMessage"
            // Left of "Forgot Password?", below the password field.
            width: forgotLink.x - 12
            below: forgotLink.y
            buttonY: signInButton.layoutY
        }
        MainButton {
            id: signInButton
            objectName: "signInButton"
            layoutY: 335
            message: signInMessage
            text: "Sign In"
            onClicked: loginPage.signIn()
        }
    }

    // 1: create account
    Item {
        objectName: "createAccountPage"
        x: 521
        width: 375
        height: parent.height
        visible: loginPage.subPage === 1

        Title { text: "Create an Account" }
        Row {
            y: 143
            spacing: 4
            SubTitle { y: 0; text: "Already have an account?" }
            Link {
                objectName: "backToSignInLink"
                text: "Sign In"
                color: "#4EB857"
                onActivated: loginPage.subPage = 0
            }
        }
        QuickTextField {
            id: firstName
            objectName: "firstName"
            y: 201
            width: 180
            placeholderText: "First Name"
            allowedChars: loginPage.namePattern
            errorMessage: "The format is incorrect"
            nextFocusItem: lastName
        }
        QuickTextField {
            id: lastName
            objectName: "lastName"
            x: 195
            y: 201
            width: 180
            placeholderText: "Last Name"
            allowedChars: loginPage.namePattern
            errorMessage: "The format is incorrect"
            nextFocusItem: regEmail
        }
        QuickTextField {
            id: regEmail
            objectName: "regEmail"
            y: 201 + 63
            placeholderText: "Email"
            allowedChars: loginPage.emailPattern
            errorMessage: contentValid ? "The format is incorrect"
                                       : "Please use a work email address to register."
            onContentCheck: function() { return !loginPage.isNotCompanyEmail(regEmail.text) }
            nextFocusItem: regPassword
        }
        QuickTextField {
            id: regPassword
            objectName: "regPassword"
            y: 201 + 2 * 63
            placeholderText: "Password"
            enablePasswordMode: true
            maximumLength: 32
            nextFocusItem: regConfirm
        }
        QuickTextField {
            id: regConfirm
            objectName: "regConfirm"
            y: 201 + 3 * 63
            placeholderText: "Confirm Password"
            enablePasswordMode: true
            maximumLength: 32
            errorMessage: "Password do not match"
            onContentCheck: function() { return regConfirm.text === regPassword.text }
            onEnterAction: function() {
                if (regPassword.text === regConfirm.text)
                    loginPage.createAccount()
                else
                    regConfirm.setError(true)
            }
        }
        ServerMessage {
            id: createAccountMessage
            objectName: "createAccountMessage"
            below: regConfirm.errorLineBottom + 2
            buttonY: createButton.layoutY
        }
        MainButton {
            id: createButton
            objectName: "createAccountButton"
            layoutY: 470
            message: createAccountMessage
            text: "Create Account"
            onClicked: loginPage.createAccount()
        }
    }

    // 2: verify account
    Item {
        objectName: "verifyPage"
        x: 521
        width: 375
        height: parent.height
        visible: loginPage.subPage === 2

        Title { text: "Verify Account" }
        SubTitle {
            objectName: "verifyText"
            text: "We’ve sent a verification link to " + loginPage.lastEmail
                  + "\nPlease check the email to verify your account."
        }
        MainButton {
            objectName: "verifySignInButton"
            layoutY: 280
            text: "Sign In"
            onClicked: loginPage.subPage = 0
        }
    }

    // 3: reset password
    Item {
        objectName: "resetPage"
        x: 521
        width: 375
        height: parent.height
        visible: loginPage.subPage === 3

        Title { text: "Password Reset" }
        SubTitle { text: "Enter your email below and we'll send you a link to \nreset your password." }
        QuickTextField {
            id: resetEmail
            objectName: "resetEmail"
            y: 202
            placeholderText: "Email"
            allowedChars: loginPage.emailPattern
            errorMessage: "Email is required"
            onEnterAction: function() { loginPage.sendReset() }
        }
        ServerMessage {
            id: resetMessage
            objectName: "resetMessage"
            below: resetEmail.errorLineBottom + 2
            buttonY: sendButton.layoutY
        }
        MainButton {
            id: sendButton
            objectName: "sendResetButton"
            layoutY: 280
            message: resetMessage
            text: "Send"
            onClicked: loginPage.sendReset()
        }
    }

    // 4: reset password complete
    Item {
        objectName: "resetCompletePage"
        x: 521
        width: 375
        height: parent.height
        visible: loginPage.subPage === 4

        Title { text: "Password Reset" }
        SubTitle {
            objectName: "resetCompleteText"
            text: "We sent an email to " + loginPage.lastEmail
                  + "\nPlease check the email to reset your password."
        }
        MainButton {
            objectName: "resetSignInButton"
            layoutY: 280
            text: "Sign In"
            onClicked: loginPage.subPage = 0
        }
    }
}

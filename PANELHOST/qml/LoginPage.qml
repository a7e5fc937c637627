import QtQuick

// Sign-in page. Until the account pages arrive, its button opens the main
// page without an account.
Item {
    Image {
        x: 0
        y: 45
        source: "qrc:/images/background_1_437x576.png"
        Image {
            x: 40
            y: 40
            source: "qrc:/images/velk_logo_84x26.png"
        }
    }
    LatoBoldLabel {
        x: 520
        y: 150
        text: "Sign In"
        font.pixelSize: 28
    }
    QuickButton {
        objectName: "signInButton"
        x: 520
        y: 230
        width: 375
        height: 38
        radius: 19
        LatoRegularLabel {
            anchors.centerIn: parent
            text: "Sign In"
            font.pixelSize: 16
        }
        onClicked: deviceControl.setLogin(true)
    }
}

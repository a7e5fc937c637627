import QtQuick

// Sign-in page; the account pages fill it in with their own work.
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
}

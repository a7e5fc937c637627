import QtQuick
import Qt5Compat.GraphicalEffects

// The program version and the update: offer, progress, time-out.
Item {
    id: general
    objectName: "generalPage"

    // 0 main, 1 update dialog, 2 updating, 3 update failed
    property int subPage: 0
    property bool newVersionAvailable: false
    property bool upToDateShown: false
    // The new-version text goes once the update completed.
    property bool newVersionDone: false
    property int progress: 0
    property bool progressGrey: false
    property bool quitPlanned: false

    // Timings in milliseconds (tests shorten them).
    property int progressIntervalMs: 200
    property int updateTimeoutMs: 120000
    property int quitDelayMs: 2000
    // Who installs the update and reports on it (tests hand in a stand-in).
    property var updateControl: deviceControl

    function startUpdate() {
        progress = 0
        progressGrey = false
        updateTimer.startedAt = 0
        updateTimer.restart()
        subPage = 2
        updateControl.startUpdate()
    }

    Connections {
        target: general.updateControl
        function onHasNewVersion(checked) { general.newVersionAvailable = checked }
        // Reported on every status pass while the versions agree: the quit
        // is planned once and not pushed further away by the repeats.
        function onUpdateCompleted() {
            general.newVersionDone = true
            general.progress = 100
            updateTimer.stop()
            if (!general.quitPlanned) {
                general.quitPlanned = true
                quitTimer.start()
            }
        }
    }

    Timer {
        id: updateTimer
        property real startedAt: 0
        interval: general.progressIntervalMs
        repeat: true
        onTriggered: {
            if (general.progress < 99)
                general.progress += 1
            var now = Date.now()
            if (startedAt === 0)
                startedAt = now
            if (now - startedAt >= general.updateTimeoutMs) {
                stop()
                general.progressGrey = true
                general.subPage = 3
                general.updateControl.updateTimeout()
            }
        }
    }

    Timer {
        id: quitTimer
        objectName: "quitTimer"
        interval: general.quitDelayMs
        onTriggered: Qt.quit()
    }

    Row {
        x: 68
        y: 186
        spacing: 20
        LatoRegularLabel {
            text: "Current Version:  " + deviceControl.version
            font.pixelSize: 16
        }
        LatoRegularLabel {
            objectName: "newVersionText"
            visible: general.newVersionAvailable && !general.newVersionDone
            text: "New Version:  " + deviceControl.newVersion
            color: "#4DAF4E"
            font.italic: true
            font.pixelSize: 16
            onVisibleChanged: if (visible) general.upToDateShown = false
        }
        LatoBoldLabel {
            objectName: "upToDateText"
            visible: general.upToDateShown
            text: "You're up to date."
            color: "#4DAF4E"
            font.italic: true
            font.pixelSize: 16
        }
    }

    LatoRegularLabel {
        x: 68
        y: 230
        text: "Term of Use and Privacy Policy"
        color: "#BBC7CE"
        font.pixelSize: 12
    }

    QuickButton {
        objectName: "updateButton"
        width: general.newVersionAvailable ? 118 : 156
        height: 36
        radius: 18
        x: general.width - 59 - width
        y: 180
        enabled: general.subPage === 0
        LatoRegularLabel {
            anchors.centerIn: parent
            text: general.newVersionAvailable ? "Update" : "Check for Update"
            font.pixelSize: 16
        }
        onClicked: {
            if (general.newVersionAvailable)
                general.subPage = 1
            else
                general.upToDateShown = true
        }
    }

    component Card: Rectangle {
        width: 540
        height: 280
        x: (general.width - width) / 2
        y: 280
        color: "#FFFFFF"
        radius: 15
        border.width: 1
        border.color: "#D5D5D5"
    }
    component DarkText: Text {
        anchors.horizontalCenter: parent.horizontalCenter
        color: "#2C2C2C"
        font.family: LatoRegular
        font.pixelSize: 16
    }
    component CloseCross: Image {
        signal clicked()
        id: cross
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 16
        source: "qrc:/images/close.png"
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: cross.clicked()
        }
    }
    component DialogButton: QuickButton {
        property alias text: label.text
        property alias textColor: label.color
        width: 124
        height: 36
        radius: 4
        normalColor: "#4EB857"
        hoverColor: "#a04EB857"
        pressedColor: "#604EB857"
        LatoBoldLabel {
            id: label
            anchors.centerIn: parent
            font.pixelSize: 16
        }
    }

    // 1: update dialog
    Card {
        objectName: "updateDialog"
        visible: general.subPage === 1
        CloseCross { onClicked: general.subPage = 0 }
        Image {
            anchors.horizontalCenter: parent.horizontalCenter
            y: 70
            width: 42
            height: 42
            source: "qrc:/images/update.png"
        }
        DarkText {
            y: 140
            text: "New Version (" + deviceControl.newVersion + ") Found"
        }
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            y: 190
            spacing: 40
            DialogButton {
                objectName: "laterButton"
                text: "Later"
                textColor: "#6D6E71"
                normalColor: "#FFFFFF"
                hoverColor: "#F2F2F2"
                pressedColor: "#E5E5E5"
                border.width: 1
                border.color: "#9B9B9B"
                onClicked: general.subPage = 0
            }
            DialogButton {
                objectName: "updateNowButton"
                text: "Update Now"
                onClicked: general.startUpdate()
            }
        }
    }

    // 2: updating
    Card {
        objectName: "updatingDialog"
        visible: general.subPage === 2
        Image {
            anchors.horizontalCenter: parent.horizontalCenter
            y: 60
            source: "qrc:/images/VELK_big.png"
        }
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            y: 140
            spacing: 12
            Item {
                width: 400
                height: 8
                anchors.verticalCenter: parent.verticalCenter
                Rectangle {
                    id: progressBar
                    anchors.fill: parent
                    radius: 7
                    color: "#EBEBEB"
                    Rectangle {
                        width: parent.width * general.progress / 100
                        height: parent.height
                        radius: 7
                        color: "#4EB857"
                    }
                    visible: !general.progressGrey
                }
                Desaturate {
                    anchors.fill: progressBar
                    source: progressBar
                    desaturation: 1.0
                    visible: general.progressGrey
                }
            }
            Text {
                objectName: "progressText"
                text: general.progress + "%"
                color: "#2C2C2C"
                font.family: LatoRegular
                font.pixelSize: 16
            }
        }
        DarkText {
            y: 190
            text: "Updating your VELK APP to New Version (" + deviceControl.newVersion + ")…"
        }
    }

    // 3: update failed
    Card {
        objectName: "updateFailedDialog"
        visible: general.subPage === 3
        CloseCross { onClicked: general.subPage = 0 }
        Image {
            anchors.horizontalCenter: parent.horizontalCenter
            y: 70
            source: "qrc:/images/error_42x42.png"
        }
        DarkText {
            y: 140
            text: "Updating your VELK APP to New Version (" + deviceControl.newVersion + ") failed!"
        }
        DialogButton {
            objectName: "retryButton"
            anchors.horizontalCenter: parent.horizontalCenter
            y: 190
            width: 167
            text: "Retry Update Now"
            onClicked: general.startUpdate()
        }
    }
}

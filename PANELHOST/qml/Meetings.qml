import QtQuick
import QtQuick.Window
import Qt5Compat.GraphicalEffects

// Meetings page: follows the attached device from the cable notice through
// the connecting steps to the meeting launcher, and the camera bar's set-up.
Item {
    id: meetings
    objectName: "meetingsPage"

    // 0 cable, 1 connecting, 2 connected, 3 launch meeting, 4 bar detected,
    // 5 bar being set up
    property int subPage: 0

    // Timings in milliseconds (tests shorten them).
    property int checkPeriodMs: 500
    property int showDelayMs: 3000
    property int firstDelayDefaultMs: 3000
    property int connectTimeoutMs: 30000
    property int blinkOnMs: 350
    property int blinkOffMs: 650
    property int completeDelayMs: 2000
    property int monitorNoFrameMs: 5000
    property int monitorCloseMs: 3000

    // Extra wait for the first device after plugging in (dark screen).
    property int firstDelayMs: firstDelayDefaultMs
    property bool micShown: false
    property bool spkShown: false
    property bool camShown: false
    readonly property bool complete: micShown && spkShown && camShown
    property bool timedOut: false
    property bool blinkOn: false
    property string statusText: ""
    // When the device being waited for was first seen (0: not yet).
    property real seenAt: 0

    readonly property bool micPresent: deviceControl.velkMicStatus !== 0 && deviceControl.connectMode === 1
    readonly property bool spkPresent: deviceControl.velkSpkStatus !== 0 && deviceControl.connectMode === 1
    readonly property bool camPresent: deviceControl.velkCamStatus !== 0 && deviceControl.connectMode === 1
    readonly property bool checking: subPage === 1 && !complete

    onMicPresentChanged: if (!micPresent) micShown = false
    onSpkPresentChanged: if (!spkPresent) spkShown = false
    onCamPresentChanged: if (!camPresent) camShown = false

    function applyConnectMode() {
        var mode = deviceControl.connectMode
        if (mode === 1) {
            subPage = 1
        } else if (mode === 2) {
            subPage = 4
        } else {
            subPage = 0
            statusText = ""
            micShown = false
            spkShown = false
            camShown = false
            firstDelayMs = firstDelayDefaultMs
        }
    }

    // One step of the device check: the first device not yet shown is shown
    // once it has been present for the delay (plus the first-device delay).
    function checkDevices() {
        var shown = [micShown, spkShown, camShown]
        var present = [micPresent, spkPresent, camPresent]
        for (var i = 0; i < 3; ++i) {
            if (shown[i])
                continue
            if (!present[i])
                return
            var now = Date.now()
            if (seenAt === 0)
                seenAt = now
            if (now - seenAt >= showDelayMs + firstDelayMs) {
                if (i === 0) micShown = true
                else if (i === 1) spkShown = true
                else camShown = true
                firstDelayMs = 0
                seenAt = 0
            }
            return
        }
    }

    // Tint of a symbol: green when shown, red after the time-out, blinking
    // while it is the one being waited for.
    function symbolColor(index) {
        var shown = [micShown, spkShown, camShown]
        if (shown[index])
            return "#4DAF4E"
        if (timedOut)
            return "#DB4747"
        var before = true
        for (var i = 0; i < index; ++i)
            before = before && shown[i]
        if (blinkTimer.running && before && blinkOn)
            return "#4DAF4E"
        return "transparent"
    }

    function openMonitor() {
        var main = Window.window
        if (main.monitorWindow) {
            main.monitorWindow.raise()
            main.monitorWindow.requestActivate()
            return
        }
        var component = Qt.createComponent("qrc:/Monitor.qml")
        if (component.status !== Component.Ready) {
            console.error("Monitor.qml:", component.errorString())
            return
        }
        var w = component.createObject(null, {
            "noFrameMs": meetings.monitorNoFrameMs,
            "closeMs": meetings.monitorCloseMs
        })
        main.monitorWindow = w
        w.closing.connect(function() {
            main.monitorWindow = null
            w.destroy()
            meetings.applyConnectMode()
        })
    }

    Connections {
        target: deviceControl
        function onConnectModeChanged() { meetings.applyConnectMode() }
    }

    Component.onCompleted: applyConnectMode()

    Timer {
        id: checkTimer
        interval: meetings.checkPeriodMs
        repeat: true
        triggeredOnStart: true
        running: meetings.checking
        onRunningChanged: meetings.seenAt = 0
        onTriggered: meetings.checkDevices()
    }

    Timer {
        id: blinkTimer
        property real startedAt: 0
        interval: meetings.blinkOnMs
        repeat: true
        triggeredOnStart: true
        running: meetings.checking
        onRunningChanged: startedAt = 0
        onTriggered: {
            meetings.blinkOn = !meetings.blinkOn
            interval = meetings.blinkOn ? meetings.blinkOnMs : meetings.blinkOffMs
            var now = Date.now()
            if (startedAt === 0) {
                startedAt = now
                meetings.timedOut = false
            }
            if (meetings.timedOut)
                return
            if (now - startedAt >= meetings.connectTimeoutMs) {
                meetings.timedOut = true
                meetings.statusText = "Connection failed. Please reconnect the device."
            } else if (!meetings.micShown) {
                meetings.statusText = "Connecting Microphone"
            } else if (!meetings.spkShown) {
                meetings.statusText = "Connecting Speaker"
            } else {
                meetings.statusText = "Connecting Camera"
            }
        }
    }

    Timer {
        id: completeTimer
        interval: meetings.completeDelayMs
        onTriggered: if (meetings.complete) meetings.subPage = 2
    }
    onCompleteChanged: if (complete) completeTimer.restart()

    component CentredText: Text {
        anchors.horizontalCenter: parent.horizontalCenter
        horizontalAlignment: Text.AlignHCenter
        font.family: LatoRegular
        font.pixelSize: 24
        color: "#BBC7CE"
    }
    component GreenButton: QuickButton {
        property alias text: label.text
        anchors.horizontalCenter: parent.horizontalCenter
        height: 36
        radius: 18
        LatoRegularLabel {
            id: label
            anchors.centerIn: parent
            font.pixelSize: 16
        }
    }
    component Symbol: Item {
        id: symbol
        property alias source: img.source
        property color tint: "transparent"
        width: 27
        height: 27
        Image {
            id: img
            anchors.centerIn: parent
        }
        ColorOverlay {
            anchors.fill: img
            source: img
            color: symbol.tint
            visible: symbol.tint.a > 0
        }
    }

    Rectangle {
        id: card
        x: 0
        y: 94
        width: 603
        height: 477
        color: "transparent"
        border.width: 1
        border.color: "#904A5D5E"
        radius: 21

        // 0: cable
        Item {
            objectName: "cablePage"
            anchors.fill: parent
            visible: meetings.subPage === 0
            Image {
                anchors.horizontalCenter: parent.horizontalCenter
                y: 149
                source: "qrc:/images/typec_plug_444x100.png"
            }
            CentredText {
                y: 399
                text: "Plug in the Type-C cable into your laptop."
            }
        }

        // 1: connecting
        Item {
            objectName: "connectingPage"
            anchors.fill: parent
            visible: meetings.subPage === 1
            Image {
                anchors.horizontalCenter: parent.horizontalCenter
                y: 99
                source: "qrc:/images/velk_141x140.png"
            }
            CentredText {
                objectName: "connectingText"
                y: 331
                text: meetings.statusText
            }
            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                y: 404
                spacing: 72
                Symbol {
                    objectName: "micSymbol"
                    source: "qrc:/images/mic_16x25.png"
                    tint: meetings.symbolColor(0)
                }
                Symbol {
                    objectName: "spkSymbol"
                    source: "qrc:/images/spk_27x21.png"
                    tint: meetings.symbolColor(1)
                }
                Symbol {
                    objectName: "camSymbol"
                    source: "qrc:/images/cam_27x17.png"
                    tint: meetings.symbolColor(2)
                }
            }
        }

        // 2: connected
        Item {
            objectName: "connectedPage"
            anchors.fill: parent
            visible: meetings.subPage === 2
            Image {
                id: devicePicture
                anchors.horizontalCenter: parent.horizontalCenter
                y: 99
                source: "qrc:/images/velk_141x140.png"
                visible: false
            }
            Glow {
                anchors.fill: devicePicture
                source: devicePicture
                radius: 16
                samples: 32
                color: "#804DAF4E"
            }
            CentredText {
                y: 277
                text: "You are ready on Air"
            }
            GreenButton {
                objectName: "goButton"
                y: 364
                width: 163
                text: "Go"
                onClicked: {
                    meetings.subPage = 3
                    deviceControl.setByodSwitch(2)
                    deviceControl.startBYOD()
                }
            }
        }

        // 3: launch meeting
        Item {
            objectName: "launchPage"
            anchors.fill: parent
            visible: meetings.subPage === 3
            CentredText {
                y: 74
                text: "Launch your meeting"
            }
            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                y: 195
                spacing: 60
                Repeater {
                    model: [
                        { name: "zoomButton", label: "ZOOM", shown: deviceControl.supportLaunchZoom },
                        { name: "teamsButton", label: "Teams", shown: deviceControl.supportLaunchTeams },
                        { name: "googleButton", label: "Google\n  Meet", shown: deviceControl.supportLaunchGoogle }
                    ]
                    QuickButton {
                        objectName: modelData.name
                        visible: modelData.shown
                        width: 126
                        height: 126
                        radius: 25
                        normalColor: "#0DECF3F8"
                        hoverColor: "#2DECF3F8"
                        pressedColor: "#4DECF3F8"
                        Text {
                            anchors.centerIn: parent
                            text: modelData.label
                            color: "#BBC7CE"
                            font.family: LatoRegular
                            font.pixelSize: 21
                        }
                        onClicked: {
                            if (index === 0)
                                deviceControl.launchZoom()
                            else if (index === 1)
                                deviceControl.launchTeams()
                            else
                                deviceControl.launchGoogleMeeting()
                        }
                    }
                }
            }
        }

        // 4: bar detected
        Item {
            objectName: "barDetectedPage"
            anchors.fill: parent
            visible: meetings.subPage === 4
            CentredText {
                y: 94
                text: "VELK Bar detected"
            }
            Image {
                anchors.horizontalCenter: parent.horizontalCenter
                y: 203
                source: "qrc:/images/VELKBar_360x45.png"
            }
            GreenButton {
                objectName: "startSetupButton"
                y: 318
                width: 160
                text: "Start Setup"
                onClicked: {
                    deviceControl.startSetupBarOOBE()
                    meetings.openMonitor()
                    meetings.subPage = 5
                }
            }
        }

        // 5: bar being set up
        Item {
            objectName: "barSetupPage"
            anchors.fill: parent
            visible: meetings.subPage === 5
            CentredText {
                y: 124
                text: "VELK Bar is being set up..."
            }
            Image {
                anchors.horizontalCenter: parent.horizontalCenter
                y: 233
                source: "qrc:/images/VELKBar_360x45.png"
            }
        }
    }
}

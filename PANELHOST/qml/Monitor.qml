import QtQuick
import QtQuick.Window
import QtMultimedia

// Monitor window of the camera bar's set-up: the bar's screen stream, with
// the left button's presses, releases and drags sent back as pointer events.
Window {
    id: monitor
    objectName: "monitorWindow"
    minimumWidth: 1440
    minimumHeight: 810
    width: 1440
    height: 810
    title: "VELK Bar"
    color: "#282828"
    visible: true

    // 0 video, 1 waiting, 2 failed, 3 complete
    property int subPage: 1
    property bool played: false
    // Timings in milliseconds (the meetings page hands its own in).
    property int noFrameMs: 5000
    property int closeMs: 3000

    // The point (px, py) of an output of w x h showing a frame of fw x fh,
    // scaled to fit, as fractions of the picture; null outside the picture
    // or while any size is unknown.
    function mapPoint(px, py, fw, fh, w, h) {
        if (fw <= 0 || fh <= 0 || w <= 0 || h <= 0)
            return null
        var aspect = fw / fh
        var pw = w, ph = h, ox = 0, oy = 0
        if (aspect > w / h) {
            ph = w / aspect
            oy = (h - ph) / 2
        } else {
            pw = h * aspect
            ox = (w - pw) / 2
        }
        var x = px - ox, y = py - oy
        if (x < 0 || y < 0 || x > pw || y > ph)
            return null
        return { "x": x / pw, "y": y / ph }
    }

    function sendPointer(type, px, py) {
        var frame = videoOutput.videoSink.videoSize
        var p = mapPoint(px, py, frame.width, frame.height, videoOutput.width, videoOutput.height)
        if (p)
            deviceControl.getMouseEvent(type, p.x, p.y)
    }

    VideoOutput {
        id: videoOutput
        objectName: "videoOutput"
        anchors.fill: parent
        fillMode: VideoOutput.PreserveAspectFit
        visible: monitor.subPage === 0
        Component.onCompleted: {
            monitor.subPage = 1
            noFrameTimer.start()
            deviceControl.setVideoSink(videoOutput.videoSink)
            deviceControl.monitorPlay(true)
            monitor.attached = true
        }
        Component.onDestruction: monitor.detach()
    }

    // The frames stop reaching this window as it closes: its destruction
    // comes later, when another window may already be showing them.
    property bool attached: false
    function detach() {
        if (!attached)
            return
        attached = false
        deviceControl.monitorPlay(false)
        deviceControl.setVideoSink(null)
    }
    onClosing: detach()

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton
        onPressed: function(mouse) { monitor.sendPointer(0, mouse.x, mouse.y) }
        onReleased: function(mouse) { monitor.sendPointer(1, mouse.x, mouse.y) }
        onPositionChanged: function(mouse) {
            if (pressed)
                monitor.sendPointer(2, mouse.x, mouse.y)
        }
    }

    Timer {
        id: noFrameTimer
        interval: monitor.noFrameMs
        onTriggered: {
            if (monitor.subPage !== 3) {
                monitor.subPage = 2
                monitor.played = false
            }
        }
    }

    Timer {
        interval: monitor.closeMs
        running: monitor.subPage === 3
        onTriggered: monitor.close()
    }

    Connections {
        target: deviceControl
        function onFrameIndexChanged() {
            monitor.played = true
            if (monitor.subPage !== 3) {
                monitor.subPage = 0
                noFrameTimer.restart()
            }
        }
        function onConnectModeChanged() {
            var mode = deviceControl.connectMode
            if (mode === 0)
                monitor.close()
            else if (mode === 1) {
                if (monitor.played)
                    monitor.subPage = 3
                else
                    monitor.close()
            }
        }
    }

    component Notice: Column {
        property alias text: label.text
        property alias symbol: img.source
        anchors.centerIn: parent
        spacing: 60
        Image {
            id: img
            anchors.horizontalCenter: parent.horizontalCenter
            visible: source != ""
        }
        Text {
            id: label
            anchors.horizontalCenter: parent.horizontalCenter
            horizontalAlignment: Text.AlignHCenter
            color: "#FFFFFF"
            font.family: LatoRegular
            font.bold: true
            font.pixelSize: 32
        }
    }

    Notice {
        objectName: "waitingNotice"
        visible: monitor.subPage === 1
        text: "Connecting, please wait."
    }
    Notice {
        objectName: "failedNotice"
        visible: monitor.subPage === 2
        symbol: "qrc:/images/oobe_error_74x74.png"
        text: "Connection failed, please reconnect."
    }
    Notice {
        objectName: "completeNotice"
        visible: monitor.subPage === 3
        symbol: "qrc:/images/oobe_complete_95x66.png"
        text: "Setup complete. You may now close this page."
    }
}

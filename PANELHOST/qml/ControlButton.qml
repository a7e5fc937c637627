import QtQuick

Rectangle {
    id: root
    color: "transparent"

    property bool longPresse: false
    property bool autoRepeat: false
    property bool triggeredOnStart: false
    property int repeatInterval: 300
    property bool isDown: false

    signal clicked()
    signal pressed()
    signal released()
    signal triggered()

    Timer {
        id: longPressTimer
        interval: root.repeatInterval
        repeat: root.autoRepeat
        triggeredOnStart: root.triggeredOnStart
        onTriggered: root.triggered()
    }

    MouseArea {
        anchors.fill: parent
        hoverEnabled: true
        onEntered: root.opacity = 0.6
        onExited: {
            root.opacity = 1
            longPressTimer.stop()
            if (root.isDown) {
                root.isDown = false
                root.released()
            }
        }
        onPressed: {
            root.opacity = 0.4
            root.isDown = true
            root.pressed()
            if (root.longPresse)
                longPressTimer.start()
        }
        onReleased: {
            root.opacity = containsMouse ? 0.6 : 1
            longPressTimer.stop()
            if (root.isDown) {
                root.isDown = false
                root.released()
            }
        }
        onClicked: root.clicked()
        onCanceled: {
            longPressTimer.stop()
            if (root.isDown) {
                root.isDown = false
                root.released()
            }
        }
    }
}

import QtQuick

Rectangle {
    id: root
    width: 20
    height: 20
    radius: 10

    property color normalColor: "#4DAF4E"
    property color hoverColor: "#a04DAF4E"
    property color pressedColor: "#604DAF4E"
    property bool longPresse: false
    property bool autoRepeat: false
    property bool triggeredOnStart: false
    property int repeatInterval: 700
    property bool isLongPressed: false
    property bool isDown: false

    signal clicked()
    signal pressed()
    signal released()
    signal triggered()

    color: normalColor
    onNormalColorChanged: color = mouse.pressed ? pressedColor : mouse.containsMouse ? hoverColor : normalColor

    // A press ends once: on release, or when the pointer leaves first.
    function endPress() {
        if (!isDown)
            return
        isDown = false
        released()
    }

    Timer {
        id: longPressTimer
        interval: root.repeatInterval
        repeat: root.autoRepeat
        triggeredOnStart: root.triggeredOnStart
        onTriggered: {
            root.isLongPressed = true
            root.triggered()
        }
    }

    // From the keyboard, where the owner lets the button take focus.
    Keys.onReturnPressed: root.clicked()
    Keys.onEnterPressed: root.clicked()
    Keys.onSpacePressed: root.clicked()
    Rectangle {
        anchors.fill: parent
        anchors.margins: -3
        radius: root.radius + 3
        color: "transparent"
        border.width: 1
        border.color: "#BBC7CE"
        visible: root.activeFocus
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        onEntered: root.color = root.hoverColor
        onExited: {
            root.color = root.normalColor
            longPressTimer.stop()
            root.isLongPressed = false
            root.endPress()
        }
        onPressed: {
            root.color = root.pressedColor
            root.isDown = true
            root.pressed()
            if (root.longPresse)
                longPressTimer.start()
        }
        onReleased: {
            root.color = containsMouse ? root.hoverColor : root.normalColor
            longPressTimer.stop()
            root.endPress()
        }
        onClicked: {
            if (root.isLongPressed) {
                root.isLongPressed = false
                return
            }
            root.clicked()
        }
        onCanceled: {
            longPressTimer.stop()
            root.isLongPressed = false
            root.endPress()
        }
    }
}

import QtQuick

Rectangle {
    id: root
    width: 100
    height: 40
    radius: height / 2

    property bool checked: false
    property color handleColor: "#FFFFFF"
    property color normalColor: "#9B9B9B"
    property color checkedColor: "#4EB857"
    property real handleHeight: height - 8
    property real handleRadius: handleHeight / 2
    property real handleSpacing: 4
    property int duration: 300

    signal clicked()

    color: checked ? checkedColor : normalColor
    Behavior on color { ColorAnimation { id: colorAnim; duration: root.duration } }

    Rectangle {
        id: handle
        width: root.handleHeight
        height: root.handleHeight
        radius: root.handleRadius
        color: root.handleColor
        anchors.verticalCenter: parent.verticalCenter
        x: root.checked ? root.width - width - root.handleSpacing : root.handleSpacing
        Behavior on x { NumberAnimation { id: moveAnim; duration: root.duration } }
    }

    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: {
            if (moveAnim.running || colorAnim.running)
                return
            root.clicked()
        }
    }
}

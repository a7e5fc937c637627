import QtQuick

Item {
    id: root
    property bool checked: false
    property color normalColor: "#FFFFFF"
    property color checkedColor: "#4EB857"
    property int size: 16
    property string text: ""
    property int spacing: 12
    signal clicked()

    width: size + spacing + label.implicitWidth
    height: Math.max(size, label.implicitHeight)

    Rectangle {
        id: circle
        width: root.size
        height: root.size
        radius: root.size / 2
        anchors.verticalCenter: parent.verticalCenter
        color: root.normalColor
        border.width: 2
        border.color: root.checked ? root.checkedColor : root.normalColor
        Behavior on border.color { ColorAnimation { duration: 200 } }

        Rectangle {
            anchors.centerIn: parent
            width: root.size / 2
            height: root.size / 2
            radius: width / 2
            color: root.checkedColor
            scale: root.checked ? 1 : 0
            Behavior on scale {
                NumberAnimation { duration: 200; easing.type: Easing.OutBack; easing.overshoot: 1.5 }
            }
        }
    }

    Text {
        id: label
        x: root.size + root.spacing
        anchors.verticalCenter: parent.verticalCenter
        text: root.text
        color: "#FFFFFF"
        font.family: LatoRegular
        font.pixelSize: 16
    }

    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: root.clicked()
    }
}

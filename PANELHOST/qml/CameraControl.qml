import QtQuick

Item {
    id: page
    // 0: camera-off notice, 1: the controls
    property int subPage: 0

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

        Text {
            objectName: "cameraOffText"
            anchors.centerIn: parent
            visible: page.subPage === 0
            text: "Please turn on your camera in any app\nto make adjustments"
            horizontalAlignment: Text.AlignHCenter
            font.family: LatoRegular
            font.pixelSize: 24
            color: "#BBC7CE"
        }

        PTZ {
            objectName: "ptzPanel"
            anchors.fill: parent
            visible: page.subPage === 1
        }

        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 20
            spacing: 8
            Repeater {
                model: 2
                Rectangle {
                    objectName: "pageDot_" + index
                    width: 14
                    height: 14
                    radius: 7
                    color: page.subPage === index ? "#33FFFFFF" : "transparent"
                    border.width: 1
                    border.color: "#66FFFFFF"
                    Rectangle {
                        anchors.centerIn: parent
                        width: 8
                        height: 8
                        radius: 4
                        color: "#CCFFFFFF"
                    }
                }
            }
        }
    }

    Connections {
        target: deviceControl
        function onConnectModeChanged() {
            if (deviceControl.connectMode === 0)
                page.subPage = 0
            else
                ptz.requestStatus()
        }
    }

    Connections {
        target: ptz
        function onCameraSwitch(sw) {
            page.subPage = sw ? 1 : 0
        }
    }
}

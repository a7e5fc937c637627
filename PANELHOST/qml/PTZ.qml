import QtQuick
import Panelhost 1.0 as Ph

Item {
    id: ptzRoot
    // 0: manual, 1: auto framing
    property int subPage: 0
    property int savePreset: -1

    function syncWithDevice() {
        subPage = ptz.autoFraming ? 1 : 0
    }

    onSubPageChanged: ptz.setAutoFraming(subPage === 1)

    Connections {
        target: ptz
        function onAutoFramingChanged() { ptzRoot.syncWithDevice() }
    }

    Component.onCompleted: syncWithDevice()

    // Tabs "Manual" and "Auto-Framing".
    Row {
        z: 5
        anchors.horizontalCenter: parent.horizontalCenter
        y: 60 - 18
        Repeater {
            model: ["Manual", "Auto-Framing"]
            Item {
                id: tab
                property color selectedColor: "#28D8D8D8"
                width: 180
                height: 36
                clip: true
                Rectangle {
                    x: index === 0 ? 0 : -20
                    width: 200
                    height: 36
                    radius: 18
                    border.width: 1
                    border.color: "#28D8D8D8"
                    color: ptzRoot.subPage === index ? tab.selectedColor
                         : tabMouse.pressed ? Qt.darker(tab.selectedColor, 1.5)
                         : tabMouse.containsMouse ? Qt.darker(tab.selectedColor, 2.0) : "transparent"
                }
                Text {
                    anchors.centerIn: parent
                    text: modelData
                    color: "#FFFFFF"
                    font.family: LatoRegular
                    font.pixelSize: 16
                }
                MouseArea {
                    id: tabMouse
                    objectName: "tab_" + index
                    anchors.fill: parent
                    hoverEnabled: true
                    onClicked: ptzRoot.subPage = index
                }
            }
        }
    }

    // Manual control.
    Item {
        id: manual
        anchors.fill: parent
        visible: ptzRoot.subPage === 0

        // While "Save Position" shows, a press anywhere else on the sub-page
        // (buttons included) hides it; the press still reaches what lies below.
        MouseArea {
            objectName: "saveDismissArea"
            anchors.fill: parent
            z: 9
            enabled: ptzRoot.savePreset >= 0
            onPressed: function(mouse) {
                ptzRoot.savePreset = -1
                mouse.accepted = false
            }
        }

        component ScaleButton: ControlButton {
            id: btn
            property int key: 0
            property alias icon: img.source
            width: 34
            height: 34
            Image { id: img; anchors.centerIn: parent }
            onPressed: ptz.scale(btn.key, Ph.CameraControl.Btn_Down)
            onReleased: ptz.scale(btn.key, Ph.CameraControl.Btn_Up)
        }

        Rectangle {
            x: 158
            y: 136
            width: 70
            height: 186
            color: "#0CBBC7CE"
            radius: 7
            ScaleButton {
                objectName: "zoomInButton"
                x: 18
                y: 40
                key: Ph.CameraControl.Manual_ZoomIn
                icon: "qrc:/images/magnifier_plus.png"
            }
            ScaleButton {
                objectName: "zoomOutButton"
                x: 18
                y: 110
                key: Ph.CameraControl.Manual_ZoomOut
                icon: "qrc:/images/magnifier_minus.png"
            }
        }

        Rectangle {
            x: 258
            y: 136
            width: 186
            height: 186
            color: "#0CBBC7CE"
            radius: 7
            ScaleButton {
                objectName: "upButton"
                anchors.horizontalCenter: parent.horizontalCenter
                y: 21
                key: Ph.CameraControl.Manual_Up
                icon: "qrc:/images/arrow_up.png"
            }
            ScaleButton {
                objectName: "downButton"
                anchors.horizontalCenter: parent.horizontalCenter
                y: 136
                key: Ph.CameraControl.Manual_Down
                icon: "qrc:/images/arrow_down.png"
            }
            ScaleButton {
                objectName: "leftButton"
                x: 21
                anchors.verticalCenter: parent.verticalCenter
                key: Ph.CameraControl.Manual_Left
                icon: "qrc:/images/arrow_left.png"
            }
            ScaleButton {
                objectName: "rightButton"
                x: 136
                anchors.verticalCenter: parent.verticalCenter
                key: Ph.CameraControl.Manual_Right
                icon: "qrc:/images/arrow_right.png"
            }
        }

        Row {
            id: presetRow
            anchors.horizontalCenter: parent.horizontalCenter
            y: 362
            spacing: 14
            Repeater {
                model: [Ph.CameraControl.Preset_P1, Ph.CameraControl.Preset_P2, Ph.CameraControl.Preset_P3]
                QuickButton {
                    id: presetButton
                    objectName: "preset_" + index
                    width: 86
                    height: 36
                    radius: 8
                    normalColor: "#0CBBC7CE"
                    hoverColor: "#20BBC7CE"
                    pressedColor: "#40BBC7CE"
                    longPresse: true
                    repeatInterval: 700
                    Text {
                        anchors.centerIn: parent
                        text: "Preset " + (index + 1)
                        color: "#FFFFFF"
                        font.family: LatoRegular
                        font.pixelSize: 14
                    }
                    onClicked: {
                        ptzRoot.savePreset = -1
                        ptz.preset(modelData, Ph.CameraControl.Preset_Apply)
                    }
                    onTriggered: {
                        ptzRoot.savePreset = modelData
                        var p = presetButton.mapToItem(manual, 0, 0)
                        saveButton.x = p.x + (presetButton.width - saveButton.width) / 2
                        saveButton.y = p.y - 5 - saveButton.height
                    }
                }
            }
        }

        Rectangle {
            id: saveButton
            objectName: "savePositionButton"
            z: 10
            width: 110
            height: 36
            radius: 8
            color: "#282828"
            border.width: 1
            border.color: "#6D6E71"
            visible: ptzRoot.savePreset >= 0
            Text {
                anchors.centerIn: parent
                text: "Save Position"
                color: "#FFFFFF"
                font.family: LatoRegular
                font.pixelSize: 14
            }
            MouseArea {
                anchors.fill: parent
                onClicked: {
                    var preset = ptzRoot.savePreset
                    ptzRoot.savePreset = -1
                    ptz.preset(preset, Ph.CameraControl.Preset_Save)
                }
            }
        }
    }

    // Auto framing.
    Item {
        anchors.fill: parent
        visible: ptzRoot.subPage === 1

        Text {
            x: 131
            y: 126
            text: "Smart-Framing"
            color: "#FFFFFF"
            font.family: LatoRegular
            font.bold: true
            font.pixelSize: 16
        }
        Text {
            x: 131
            y: 155
            text: "Auto focus on multiple individuals and combine \nin a frame (up to 6 individuals)"
            color: "#FFFFFF"
            font.family: LatoRegular
            font.pixelSize: 12
        }
        QuickSwitch {
            objectName: "smartFramingSwitch"
            x: 436
            y: 127
            width: 35
            height: 18
            radius: 4
            handleHeight: 16
            handleRadius: 2
            handleSpacing: 1
            normalColor: "#9B9B9B"
            checkedColor: "#4EB857"
            checked: ptz.smartFraming
            onClicked: ptz.setSmartFraming(!ptz.smartFraming)
        }
    }
}

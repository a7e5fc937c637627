import QtQuick
import Qt5Compat.GraphicalEffects

Item {
    id: root
    width: 84
    height: 84
    property string imageSource: ""

    Image {
        id: picture
        anchors.fill: parent
        source: root.imageSource
        fillMode: Image.PreserveAspectCrop
        smooth: true
        visible: false
    }
    Rectangle {
        id: mask
        anchors.fill: parent
        radius: width / 2
        visible: false
    }
    OpacityMask {
        anchors.fill: parent
        source: picture
        maskSource: mask
    }
}

import QtQuick

// Use of the device's microphone, camera and speakers for BYOD meetings.
Item {
    objectName: "byodPage"

    LatoBoldLabel {
        x: 68
        y: 183
        text: "Smart BYOD Switch"
        font.pixelSize: 16
    }
    LatoRegularLabel {
        x: 68
        y: 220
        text: "The VELK device’s microphone, camera, and speakers will automatically activate \nwhen start a BYOD meeting."
        font.pixelSize: 12
    }
    QuickSwitch {
        objectName: "byodSwitch"
        x: 574
        y: 184
        width: 35
        height: 18
        radius: 4
        handleHeight: 16
        handleRadius: 2
        handleSpacing: 1
        normalColor: "#9B9B9B"
        checkedColor: "#4EB857"
        checked: deviceControl.useRemoteDevice
        onClicked: deviceControl.setUseRemoteDevice(!deviceControl.useRemoteDevice)
    }
}

import QtQuick

Item {
    id: settings
    objectName: "settingsPage"
    property int currentTab: 0

    LatoBoldLabel {
        x: 50
        y: 67
        text: "Settings"
        font.pixelSize: 21
    }

    ListView {
        x: 50
        y: 111
        width: 656
        height: 36
        orientation: ListView.Horizontal
        spacing: 40
        interactive: false
        model: ["General", "Launcher App List", "BYOD Switch"]
        delegate: Rectangle {
            property color selectedColor: "#28D8D8D8"
            width: tabText.implicitWidth + 30
            height: 36
            radius: 18
            color: settings.currentTab === index ? selectedColor
                 : tabMouse.pressed ? Qt.darker(selectedColor, 1.6)
                 : tabMouse.containsMouse ? Qt.darker(selectedColor, 1.3) : "transparent"
            LatoRegularLabel {
                id: tabText
                anchors.centerIn: parent
                text: modelData
                font.pixelSize: 18
            }
            MouseArea {
                id: tabMouse
                objectName: "settingsTab_" + index
                anchors.fill: parent
                hoverEnabled: true
                onClicked: settings.currentTab = index
            }
        }
    }

    Rectangle {
        x: 50
        y: 164
        width: 656
        height: 1
        color: "#4A4A4B"
    }

    // The tab pages place their content in the coordinates of this page.
    General { anchors.fill: parent; visible: settings.currentTab === 0 }
    LauncherAppList { anchors.fill: parent; visible: settings.currentTab === 1 }
    ByodSwitch { anchors.fill: parent; visible: settings.currentTab === 2 }
}

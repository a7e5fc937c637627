import QtQuick
import QtQuick.Controls

Item {
    id: mainPage
    property int currentPage: 0

    Image {
        x: 54
        y: 64
        source: "qrc:/images/velk_logo_105x32.png"
    }

    // User button: picture in a ring and the first name.
    Item {
        objectName: "userButton"
        x: 54
        y: 133
        width: 52 + 16 + userName.implicitWidth
        height: 52

        Rectangle {
            width: 52
            height: 52
            radius: 26
            color: "transparent"
            border.width: 2
            border.color: mainPage.currentPage === 2 ? "#4DAF4E" : "transparent"
            CircularImage {
                anchors.centerIn: parent
                width: 48
                height: 48
                imageSource: deviceControl.userImage
            }
        }
        LatoRegularLabel {
            id: userName
            x: 52 + 16
            height: 52
            text: deviceControl.firstName
            font.pixelSize: 16
            font.weight: Font.Medium
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: {
                mainPage.currentPage = 2
                navList.currentIndex = -1
                network.requestUserProfile()
            }
        }
    }

    ListView {
        id: navList
        objectName: "navList"
        x: 45
        y: 211
        width: 168
        height: 36 * 2 + 12
        spacing: 12
        interactive: false
        currentIndex: 0
        model: ListModel {
            ListElement { name: "Meetings"; icon: "qrc:/images/meetings.png"; page: 0 }
            ListElement { name: "Camera Control"; icon: "qrc:/images/camera_control.png"; page: 1 }
        }
        delegate: Rectangle {
            id: navItem
            objectName: "nav_" + model.page
            width: 168
            height: 36
            radius: 18
            color: ListView.isCurrentItem ? "#4DAF4E"
                 : navMouse.pressed ? "#804DAF4E"
                 : navMouse.containsMouse ? "#404DAF4E" : "transparent"
            Image {
                x: 12
                anchors.verticalCenter: parent.verticalCenter
                source: model.icon
            }
            LatoRegularLabel {
                x: 40
                height: parent.height
                text: model.name
                font.pixelSize: 16
                font.weight: Font.Medium
            }
            MouseArea {
                id: navMouse
                anchors.fill: parent
                hoverEnabled: true
                onClicked: {
                    navList.currentIndex = index
                    mainPage.currentPage = model.page
                }
            }
        }
    }

    Rectangle {
        x: 45
        y: 593
        width: 168
        height: 36
        radius: 18
        color: mainPage.currentPage === 3 ? "#4DAF4E" : "transparent"
        Image {
            x: 12
            anchors.verticalCenter: parent.verticalCenter
            source: "qrc:/images/settings_16x14.png"
        }
        LatoRegularLabel {
            x: 40
            height: parent.height
            text: "Settings"
            font.pixelSize: 16
            font.weight: Font.Medium
        }
        MouseArea {
            anchors.fill: parent
            onClicked: {
                mainPage.currentPage = 3
                navList.currentIndex = -1
            }
        }
    }

    onCurrentPageChanged: navList.currentIndex = (currentPage === 0 || currentPage === 1) ? currentPage : -1

    Rectangle {
        id: content
        x: 262
        width: parent.width - 262
        height: parent.height
        color: mainPage.currentPage === 3 ? "#0DBBC7CE" : "transparent"

        Meetings { anchors.fill: parent; visible: mainPage.currentPage === 0 }
        CameraControl {
            objectName: "cameraPage"
            anchors.fill: parent
            visible: mainPage.currentPage === 1
        }
        Personal { anchors.fill: parent; visible: mainPage.currentPage === 2 }
        Settings { anchors.fill: parent; visible: mainPage.currentPage === 3 }
    }

    LatoRegularLabel {
        x: 871
        y: 621
        text: deviceControl.version
        font.italic: true
        font.pixelSize: 12
        color: "#AEC1C3"
    }

    Component.onCompleted: network.requestUserProfile()
}

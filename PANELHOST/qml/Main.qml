import QtQuick
import QtQuick.Window

Window {
    id: mainWindow
    width: 968
    height: 666
    // The pages are laid out for this size only: no window manager may
    // stretch or shrink the window.
    minimumWidth: 968
    maximumWidth: 968
    minimumHeight: 666
    maximumHeight: 666
    visible: true
    color: "transparent"
    flags: Qt.Window | Qt.FramelessWindowHint
    title: "Panelhost"

    property var monitorWindow: null

    function showAndRaise() {
        if (monitorWindow !== null && monitorWindow.visibility !== Window.Minimized) {
            monitorWindow.raise()
            monitorWindow.requestActivate()
            return
        }
        mainWindow.showNormal()
        mainWindow.flags = mainWindow.flags | Qt.WindowStaysOnTopHint
        mainWindow.raise()
        mainWindow.requestActivate()
        Qt.callLater(function() { mainWindow.flags = mainWindow.flags & ~Qt.WindowStaysOnTopHint })
    }

    Connections {
        target: windowManager
        function onRequestShow(show) {
            if (show)
                mainWindow.showAndRaise()
            else
                mainWindow.hide()
        }
    }

    Rectangle {
        anchors.fill: parent
        color: "#282828"
        radius: 10
    }

    // The whole window is a drag handle.
    MouseArea {
        anchors.fill: parent
        property point pressPos: Qt.point(0, 0)
        onPressed: function(mouse) { pressPos = Qt.point(mouse.x, mouse.y) }
        onPositionChanged: function(mouse) {
            mainWindow.x += mouse.x - pressPos.x
            mainWindow.y += mouse.y - pressPos.y
        }
    }

    LoginPage {
        id: loginPage
        anchors.fill: parent
        visible: !deviceControl.login
    }

    MainPage {
        id: mainPage
        objectName: "mainPage"
        anchors.fill: parent
        visible: deviceControl.login
        onVisibleChanged: mainPage.currentPage = 0
    }

    Row {
        anchors.top: parent.top
        anchors.topMargin: 6
        anchors.right: parent.right
        anchors.rightMargin: 10
        spacing: 8

        ControlButton {
            width: 30
            height: 30
            clip: true
            Image { x: 0; y: 0; source: "qrc:/images/minimize_30x120.png" }
            onClicked: mainWindow.showMinimized()
        }
        ControlButton {
            objectName: "closeButton"
            width: 30
            height: 30
            clip: true
            Image { x: 0; y: 0; source: "qrc:/images/close_30x120.png" }
            // Without a tray nothing could bring a hidden window back.
            onClicked: {
                if (!windowManager.hideToTray())
                    mainWindow.showMinimized()
            }
        }
    }

    Component.onCompleted: showAndRaise()
}

import QtQuick

// Which meeting applications the meetings page offers; one stays checked.
Item {
    id: launcher
    objectName: "launcherPage"

    LatoRegularLabel {
        x: 68
        y: 183
        text: "Select which apps appear on your launcher. Only checked apps will be shown."
        font.pixelSize: 16
    }

    Column {
        x: 72
        y: 232
        spacing: 24
        Repeater {
            model: [
                { name: "zoomBox", text: "Zoom", key: "supportLaunchZoom" },
                { name: "teamsBox", text: "Teams", key: "supportLaunchTeams" },
                { name: "googleBox", text: "Google", key: "supportLaunchGoogle" }
            ]
            CircularCheckBox {
                objectName: modelData.name
                text: modelData.text
                checked: deviceControl[modelData.key]
                onClicked: {
                    var checkedCount = (deviceControl.supportLaunchZoom ? 1 : 0)
                        + (deviceControl.supportLaunchTeams ? 1 : 0)
                        + (deviceControl.supportLaunchGoogle ? 1 : 0)
                    if (checked && checkedCount <= 1)
                        return
                    deviceControl[modelData.key] = !checked
                }
            }
        }
    }
}

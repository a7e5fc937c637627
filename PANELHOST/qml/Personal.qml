import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs

// The signed-in user's profile, its editing with a picture, and sign-out.
Item {
    id: personal
    objectName: "personalPage"

    // 0 profile, 1 edit
    property int subPage: 0
    property string serverMessage: ""
    // Picture file accepted last in the pop-up (sent with "Save").
    property string pictureFile: ""
    property string editImage: deviceControl.userImage
    property string previewImage: neutralImage
    property string popupError: ""
    readonly property string neutralImage: "qrc:/images/user_84x84.png"
    readonly property real pictureLimit: 2097152
    // "Cancel" and "Save": at their place in the layout, lower only to make
    // room for a long message above them (the lines it shows), and never
    // closer than 8 px to the "Sign Out" row.
    readonly property real buttonsLayoutY: 356
    readonly property real buttonsLowestY: signOutLink.y - 8 - 36
    readonly property real buttonsY: profileMessage.visible
        ? Math.max(buttonsLayoutY, profileMessage.y + profileMessage.contentHeight + 6) : buttonsLayoutY

    // A file chosen in the file dialog: refused at 2 MiB or more.
    function acceptPicture(url) {
        var file = url.toString()
        if (network.imageSize(file) >= pictureLimit) {
            popupError = "The file must be under 2MB."
            return
        }
        pictureFile = file
        previewImage = file
        editImage = file
    }

    function refill() {
        serverMessage = ""
        companyField.text = deviceControl.company
        firstNameField.text = deviceControl.firstName
        lastNameField.text = deviceControl.lastName
        titleField.text = deviceControl.title
        for (var f of [companyField, firstNameField, lastNameField, titleField])
            f.setError(false)
        editImage = deviceControl.userImage
    }

    function save() {
        serverMessage = ""
        var ok = true
        for (var f of [companyField, firstNameField, lastNameField, titleField]) {
            f.check(true)
            ok = f.valid && ok
        }
        if (!ok)
            return
        // The accepted file is looked at again: it may have gone or grown.
        if (pictureFile !== "") {
            var size = network.imageSize(pictureFile)
            if (size === 0) {
                serverMessage = "Failed to load image: " + pictureFile
                return
            }
            if (size >= pictureLimit) {
                serverMessage = "The file must be under 2MB."
                return
            }
        }
        network.profileUpdate(firstNameField.text, lastNameField.text, companyField.text,
                              titleField.text, pictureFile)
    }

    onSubPageChanged: refill()
    Component.onCompleted: refill()

    Connections {
        target: network
        function onProfileUpdateSuccess(jsonObj) {
            personal.subPage = 0
            deviceControl.profileUpdateSuccess(jsonObj)
        }
        function onProfileUpdateFailed(errorMsg) { personal.serverMessage = errorMsg }
        function onProfileRequestSuccess(jsonObj) { deviceControl.profileRequestSuccess(jsonObj) }
    }

    component Label16: LatoRegularLabel {
        font.pixelSize: 16
        color: "#BBC7CE"
    }
    component Value16: LatoRegularLabel {
        x: 246
        font.pixelSize: 16
        font.weight: Font.Medium
    }
    component EditField: QuickTextField {
        id: editField
        property string label: ""
        width: 218
        height: 36
        Label16 {
            y: -27
            text: editField.label
        }
    }
    component RoundButton: QuickButton {
        property alias text: label.text
        height: 36
        radius: 18
        activeFocusOnTab: true
        property alias fontSize: label.font.pixelSize
        LatoRegularLabel {
            id: label
            anchors.centerIn: parent
            font.pixelSize: 16
        }
    }

    Rectangle {
        id: card
        objectName: "profileCard"
        x: 0
        y: 94
        width: 603
        height: 477
        color: "transparent"
        border.width: 1
        border.color: "#904A5D5E"
        radius: 21

        // 0: profile
        Item {
            objectName: "profileView"
            anchors.fill: parent
            visible: personal.subPage === 0
            CircularImage {
                x: 60
                y: 60
                imageSource: deviceControl.userImage
            }
            LatoRegularLabel {
                x: 164
                y: 60
                height: 84
                text: deviceControl.firstName + " " + deviceControl.lastName
                font.pixelSize: 21
                font.weight: Font.Medium
            }
            LatoRegularLabel {
                objectName: "editLink"
                x: 545
                y: 91
                text: "Edit"
                color: "#4DAF4E"
                font.pixelSize: 16
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: personal.subPage = 1
                }
            }
            Repeater {
                model: [["Email", deviceControl.email], ["Company", deviceControl.company],
                        ["Job Title", deviceControl.title]]
                Item {
                    x: 60
                    y: 168 + index * 25
                    Label16 { text: modelData[0] }
                    Value16 { x: 186; text: modelData[1] }
                }
            }
        }

        // 1: edit
        Item {
            objectName: "profileEdit"
            anchors.fill: parent
            visible: personal.subPage === 1
            Item {
                objectName: "pictureButton"
                x: 60
                y: 60
                width: 84
                height: 84
                CircularImage {
                    anchors.fill: parent
                    imageSource: personal.editImage
                }
                Image {
                    anchors.centerIn: parent
                    source: "qrc:/images/select_image_24x20.png"
                }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: picturePopup.open()
                }
            }
            Text {
                x: 60 + 84 + 16
                y: 60
                height: 84
                verticalAlignment: Text.AlignVCenter
                text: "JPG, JPEG or PNG.\nMax size of 2M"
                color: "#7C818D"
                font.family: LatoRegular
                font.pixelSize: 12
            }
            EditField {
                objectName: "emailField"
                x: 60
                y: 187
                label: "Email"
                text: deviceControl.email
                enabled: false
                color: "#4DBBC7CE"
            }
            // The fields below are declared in reading order (row by row),
            // which is their Tab order.
            EditField {
                id: firstNameField
                objectName: "firstNameField"
                x: 348
                y: 94
                label: "First Name"
                errorMessage: "First Name is required"
            }
            EditField {
                id: lastNameField
                objectName: "lastNameField"
                x: 348
                y: 187
                label: "Last Name"
                errorMessage: "Last Name is required"
            }
            EditField {
                id: companyField
                objectName: "companyField"
                x: 60
                y: 280
                label: "Company"
                forbidSpace: false
                errorMessage: "Company is required"
            }
            EditField {
                id: titleField
                objectName: "titleField"
                x: 348
                y: 280
                label: "Job Title"
                forbidSpace: false
                errorMessage: "Job Title is required"
            }
            RoundButton {
                objectName: "cancelButton"
                x: 346
                y: personal.buttonsY
                width: 100
                text: "Cancel"
                normalColor: "transparent"
                hoverColor: "#20BBC7CE"
                pressedColor: "#40BBC7CE"
                border.width: 1
                border.color: "#B0B5C4"
                onClicked: {
                    personal.editImage = deviceControl.userImage
                    personal.subPage = 0
                }
            }
            RoundButton {
                objectName: "saveButton"
                x: 456
                y: personal.buttonsY
                width: 100
                text: "Save"
                onClicked: personal.save()
            }
            // Right-aligned just above "Save", as wide as the form. A long
            // message wraps below the fields' error lines and pushes the
            // buttons down as far as they may go; what does not fit then is
            // cut with an ellipsis.
            Text {
                id: profileMessage
                objectName: "profileMessage"
                readonly property real below: Math.max(companyField.errorLineBottom,
                                                       titleField.errorLineBottom)
                x: 60
                width: 556 - 60
                height: Math.min(implicitHeight, personal.buttonsLowestY - 6 - below)
                y: Math.max(below, personal.buttonsLayoutY - 6 - height)
                visible: personal.serverMessage.length > 0
                text: personal.serverMessage
                color: "#DB4747"
                font.family: LatoRegular
                font.pixelSize: 14
                horizontalAlignment: Text.AlignRight
                wrapMode: Text.Wrap
                elide: Text.ElideRight
            }
        }

        // Always shown.
        LatoRegularLabel {
            id: signOutLink
            objectName: "signOutLink"
            x: 60
            y: 428
            text: "Sign Out"
            color: "#6D6E71"
            font.pixelSize: 16
            font.underline: true
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: {
                    personal.subPage = 0
                    deviceControl.setLogin(false)
                }
            }
        }
        Row {
            x: 375
            y: 432
            Text {
                text: "Digital Namecard Service "
                color: "#BBC7CE"
                font.family: LatoRegular
                font.italic: true
                font.pixelSize: 12
            }
            Text {
                text: "coming soon"
                color: "#FFFFFF"
                font.family: LatoRegular
                font.italic: true
                font.pixelSize: 12
            }
        }

        Popup {
            id: picturePopup
            objectName: "picturePopup"
            x: 149
            y: 59
            width: 420
            height: 239
            modal: true
            focus: true
            padding: 0
            closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
            background: Rectangle {
                color: "#383838"
                radius: 8
            }
            onClosed: {
                personal.popupError = ""
                personal.previewImage = personal.neutralImage
            }
            Item {
                anchors.fill: parent
                LatoRegularLabel {
                    x: 30
                    y: 20
                    text: "Change Profile Picture"
                    font.pixelSize: 16
                    font.weight: Font.Medium
                }
                CircularImage {
                    x: 50
                    y: 65
                    imageSource: personal.previewImage
                }
                Text {
                    x: 154
                    y: 80
                    text: "Please select a jpg, jpeg or png image file with\nsize smaller than 2M to upload and crop an\nimage to be your profile picture."
                    color: "#BBC7CE"
                    font.family: LatoRegular
                    font.pixelSize: 12
                }
                Text {
                    objectName: "popupError"
                    x: 154
                    y: 135
                    text: personal.popupError
                    color: "#DB4747"
                    font.family: LatoRegular
                    font.pixelSize: 12
                }
                RoundButton {
                    objectName: "chooseFileButton"
                    x: 30
                    y: 163
                    width: 124
                    height: 31
                    text: "Choose File"
                    fontSize: 14
                    normalColor: "transparent"
                    hoverColor: "#20BBC7CE"
                    pressedColor: "#40BBC7CE"
                    border.width: 1
                    border.color: "#BBC7CE"
                    onClicked: {
                        personal.popupError = ""
                        fileDialog.open()
                    }
                }
                RoundButton {
                    objectName: "closePopupButton"
                    x: 290
                    y: 173
                    width: 100
                    text: "Close"
                    normalColor: "transparent"
                    hoverColor: "#20BBC7CE"
                    pressedColor: "#40BBC7CE"
                    border.width: 1
                    border.color: "#B0B5C4"
                    onClicked: picturePopup.close()
                }
            }
        }
    }

    FileDialog {
        id: fileDialog
        objectName: "pictureFileDialog"
        title: "select picture"
        nameFilters: ["picture file" + " (*.jpg *.jpeg *.png )"]
        onAccepted: personal.acceptPicture(selectedFile)
    }
}

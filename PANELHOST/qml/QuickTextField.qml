import QtQuick
import QtQuick.Controls.Basic

TextField {
    id: field
    width: 375
    height: 38
    maximumLength: 64
    leftPadding: 15
    rightPadding: enablePasswordMode ? 15 + showButton.width + 15 : 15
    color: "#BBC7CE"
    placeholderTextColor: "#80BBC7CE"
    font.family: LatoRegular
    font.pixelSize: 14
    verticalAlignment: TextInput.AlignVCenter

    property string allowedChars: ".*"
    property bool enablePasswordMode: false
    property bool showPassword: false
    property bool forbidSpace: true
    property string errorMessage: ""
    property bool showError: false
    property bool contentValid: true
    property bool initialized: false
    property var nextFocusItem: null
    property var onEnterAction: null
    property var onContentCheck: null
    property color borderColor: "#D5D5D5"
    readonly property bool valid: acceptableInput && text.length > 0 && contentValid
    // Where the error line ends, in the parent's coordinates; its room is
    // there whether or not it shows, and nothing else may be put in it.
    readonly property real errorLineBottom: y + errorLine.y + errorLine.height

    validator: RegularExpressionValidator { regularExpression: new RegExp(field.allowedChars) }
    echoMode: enablePasswordMode && !showPassword ? TextInput.Password : TextInput.Normal

    background: Rectangle {
        color: "transparent"
        radius: 18
        border.width: 1
        border.color: field.borderColor
    }

    function setError(on) {
        field.borderColor = on ? "#DB4747" : "#D5D5D5"
        field.showError = on
    }

    function check(emptyIsError) {
        if (text.length === 0) {
            contentValid = !emptyIsError
            setError(emptyIsError)
            return
        }
        if (onContentCheck && !onContentCheck()) {
            contentValid = false
            setError(true)
            return
        }
        contentValid = true
        setError(!acceptableInput)
    }

    function reset() {
        text = ""
        showError = false
        borderColor = "#D5D5D5"
        contentValid = true
    }

    onTextEdited: {
        // Pasted or composed text obeys the same rule as typed text.
        if (forbidSpace && /\s/.test(text)) {
            var at = text.substring(0, cursorPosition).replace(/\s/g, "").length
            text = text.replace(/\s/g, "")
            cursorPosition = at
        }
        borderColor = "#4DAF4E"
        showError = false
    }
    onActiveFocusChanged: {
        if (activeFocus) {
            borderColor = "#4DAF4E"
            showError = false
        } else if (initialized) {
            check(false)
        }
    }

    Keys.onPressed: function(event) {
        if (forbidSpace && event.key === Qt.Key_Space) {
            event.accepted = true
            return
        }
        // Every key that copies, cuts or pastes (Ctrl+V, Shift+Insert, ...).
        if (enablePasswordMode && (event.matches(StandardKey.Copy) || event.matches(StandardKey.Cut)
                || event.matches(StandardKey.Paste) || ((event.modifiers & Qt.ControlModifier)
                && (event.key === Qt.Key_C || event.key === Qt.Key_V || event.key === Qt.Key_X)))) {
            event.accepted = true
            return
        }
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            check(true)
            if (valid) {
                if (onEnterAction)
                    onEnterAction()
                else if (nextFocusItem)
                    nextFocusItem.forceActiveFocus()
            }
            event.accepted = true
        }
    }

    // The middle button pastes the selection on X11: not into a password.
    MouseArea {
        anchors.fill: parent
        enabled: field.enablePasswordMode
        acceptedButtons: Qt.MiddleButton
    }

    Text {
        id: showButton
        visible: field.enablePasswordMode
        anchors.right: parent.right
        anchors.rightMargin: 15
        anchors.verticalCenter: parent.verticalCenter
        text: field.showPassword ? "Hide" : "Show"
        color: "#BBC7CE"
        font.family: LatoRegular
        font.pixelSize: 12
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: field.showPassword = !field.showPassword
        }
    }

    Text {
        id: errorLine
        visible: field.showError
        x: field.leftPadding
        y: field.height + 2
        text: field.errorMessage
        color: "#DB4747"
        font.family: LatoRegular
        font.pixelSize: 12
    }

    Component.onCompleted: initialized = true
}

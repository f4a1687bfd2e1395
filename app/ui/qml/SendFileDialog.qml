import QtQuick
import QtQuick.Dialogs

// Chooses the files to send to the other side (several at once).
FileDialog {
    signal chosen(var urls)
    title: "选择要发送的文件"
    fileMode: FileDialog.OpenFiles
    currentFolder: files ? files.startFolder : ""
    // The FileTransferList the files go to.
    property var files: null
    acceptLabel: "发送"
    rejectLabel: "取消"
    onAccepted: chosen(selectedFiles)
}

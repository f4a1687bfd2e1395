#pragma once

#include <QString>

namespace quelto::runner {

// X11 has no screen-recording or accessibility permission: the texts name what is true here.
inline const QString kAccessibilityText =
    QStringLiteral("这台电脑的 X 服务器没有 XTest 扩展，无法接受点击和键盘输入。请选择「允许只读」，或启用 XTest 后重试。");
inline const QString kNoMainDisplayText =
    QStringLiteral("无法读取主显示器：没有可用的 X 显示。请在 X11 桌面会话中打开Quelto远控后重新创建邀请。");
inline const QString kChangedText = QStringLiteral("主显示器已改变（输出或分辨率变化）。");
inline const QString kSizeUnreadableText = QStringLiteral("无法读取主显示器尺寸。");
inline const QString kCaptureStoppedText = QStringLiteral("屏幕采集已停止。");
inline const QString kEncodeFailedText = QStringLiteral("画面编码失败。");
// Wayland: the desktop portal asks the user in the system's own dialog.
inline const QString kNoPortalText = QStringLiteral(
    "无法读取主显示器：这个 Wayland 桌面没有提供屏幕共享门户（xdg-desktop-portal 的 ScreenCast）。请安装桌面门户后重新创建邀请。");
inline const QString kNoRemoteDesktopText =
    QStringLiteral("这个 Wayland 桌面的门户不支持远程操作（没有 RemoteDesktop），只能共享画面。请选择「允许只读」。");
// The request is still open when these come: the person may try again (the system's dialog comes
// again) or refuse.
inline const QString kPortalCancelledText =
    QStringLiteral("你在系统的屏幕共享对话框中取消了共享。如需共享，请再次允许并在对话框中选择「共享」；不共享请按「拒绝」。");
inline const QString kPortalNoInputText =
    QStringLiteral("系统的屏幕共享对话框没有允许远程操作。请在对话框中打开「允许远程交互」，或选择「允许只读」。");
inline const QString kPortalFailedText =
    QStringLiteral("无法开始屏幕共享：桌面门户（xdg-desktop-portal）没有完成请求。可以再次允许重试，或按「拒绝」。");
inline const QString kPortalClosedText = QStringLiteral("屏幕共享已取消。");
inline const QString kSourceEndedText = QStringLiteral("屏幕共享已在系统中结束。");
inline const QString kPortalInputFailedText = QStringLiteral("无法操作当前桌面：桌面门户没有接受这次点击或按键。");
inline const QString kInputFailedText = QStringLiteral("无法操作当前桌面：X 服务器没有接受这次点击或按键。");

} // namespace quelto::runner

#pragma once

#include <QString>

namespace quelto::runner {

// X11 has no screen-recording or accessibility permission: the texts name what is true here.
inline const QString kAccessibilityText =
    QStringLiteral("这台电脑的 X 服务器没有 XTest 扩展，无法接受点击和键盘输入。请选择「允许只读」，或启用 XTest 后重试。");
inline const QString kNoMainDisplayText =
    QStringLiteral("无法读取主显示器：没有可用的 X 显示。请在 X11 桌面会话中打开Quelto远控后重新创建邀请。");
inline const QString kWaylandText =
    QStringLiteral("当前是 Wayland 会话，无法读取屏幕。请注销后在登录界面选择 X11（Xorg）会话，再重新创建邀请。");
inline const QString kChangedText = QStringLiteral("主显示器已改变（输出或分辨率变化）。");
inline const QString kSizeUnreadableText = QStringLiteral("无法读取主显示器尺寸。");
inline const QString kCaptureStoppedText = QStringLiteral("屏幕采集已停止。");
inline const QString kEncodeFailedText = QStringLiteral("画面编码失败。");
inline const QString kInputFailedText = QStringLiteral("无法操作当前桌面：X 服务器没有接受这次点击或按键。");

} // namespace quelto::runner

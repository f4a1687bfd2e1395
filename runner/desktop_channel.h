#pragma once

#include "engine/messenger.h"

#include <QByteArray>
#include <QObject>
#include <QRect>
#include <QString>
#include <QThread>
#include <QTimer>
#include <memory>
#include <optional>

struct _XDisplay;

namespace quelto::runner {

inline const QString kChannelName = QStringLiteral("cn.quelto.remote/desktop");
inline const QString kScreenPermissionText =
    QStringLiteral("请在系统设置 → 隐私与安全性 → 屏幕与系统录音中允许Quelto远控，然后重新打开应用。");
inline const QString kAccessibilityText =
    QStringLiteral("要允许键鼠操作，请在系统设置 → 隐私与安全性 → 辅助功能中允许Quelto远控，或选择「允许只读」。");
inline const QString kNoMainDisplayText = QStringLiteral("无法读取主显示器，请确认系统录屏授权后重新创建邀请。");
inline const QString kWaylandText =
    QStringLiteral("当前是 Wayland 会话，无法读取屏幕。请注销后在登录界面选择 X11（Xorg）会话，再重新创建邀请。");
inline const QString kChangedText = QStringLiteral("主显示器或录屏权限已改变。");
inline const QString kSizeUnreadableText = QStringLiteral("无法读取主显示器尺寸。");
inline const QString kCaptureStoppedText = QStringLiteral("屏幕采集已停止。");
inline const QString kEncodeFailedText = QStringLiteral("画面编码失败。");
inline const QString kInputFailedText = QStringLiteral("无法操作当前桌面，请检查系统辅助功能权限。");

// The prepared capture target: the primary output of the X screen (or the whole root window
// when no primary output is set), in root-window pixels.
struct CaptureTarget {
    quint32 id = 0;
    QRect bounds;
};

class CaptureWorker;

// Encodes a BGRX image as a JPEG within the budget of `edge` (1,572,864 bytes for 2560, else
// 786,432), trying quality 90 and 74 at the edge, 70 at no more than 1600 pixels and 52 at no
// more than 960; never upscales. Returns none when no attempt fits.
std::optional<QByteArray> EncodeDesktopImage(const uchar *bgrx, int width, int height, int stride, int edge);

// The runner's desktop service on the named channel: prepare, capture and input on the X11
// display, replying on the main thread.
class QLDesktopChannel : public QObject {
    Q_OBJECT
public:
    // Creates the channel and registers the handler that owns it on `messenger`.
    static void install(engine::Messenger *messenger);

    QLDesktopChannel();
    ~QLDesktopChannel() override;

    void handle(const QString &method, const QVariant &argument, std::shared_ptr<engine::MethodResult> result);
    void prepare(bool control, std::shared_ptr<engine::MethodResult> result);
    void captureWithMaxEdge(int edge, std::shared_ptr<engine::MethodResult> result);
    bool PostClick(const QString &command);
    bool PostKey(const QString &command);

private:
    bool displayUsable() const;
    std::optional<CaptureTarget> currentTarget() const;
    void restoreSpareKeys();
    int spareKeycodeFor(unsigned long keysym);

    std::optional<CaptureTarget> _filter;
    quint32 _display = 0;

    _XDisplay *m_x = nullptr;
    bool m_xtest = false;
    std::shared_ptr<bool> m_lost;
    CaptureWorker *m_worker = nullptr;
    QThread m_thread;
    // Keycodes without symbols that carry typed characters. A slot keeps its character until
    // the slot is the least recently used one and another character needs it, or until the
    // keyboard has been quiet for a while, so a client that reads its events late still finds it.
    struct SpareKey {
        int keycode = 0;
        unsigned long keysym = 0;
        quint64 lastUse = 0;
    };
    QList<SpareKey> m_spareKeys;
    quint64 m_typedCount = 0;
    QTimer m_restoreTimer;
};

// Delivers a reply through `result` on the main thread.
void ReplyOnMain(std::shared_ptr<engine::MethodResult> result, QVariant value, QString error = {});

} // namespace quelto::runner

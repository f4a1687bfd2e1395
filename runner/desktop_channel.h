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

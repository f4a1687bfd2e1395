#pragma once

#include "engine/messenger.h"
#include "runner/desktop_texts.h"
#include "runner/stream_encoder.h"
#include "runner/x_display.h"
#include "runner/x_input.h"

#include <QObject>
#include <QString>
#include <QThread>
#include <functional>
#include <memory>
#include <optional>

struct _XDisplay;

namespace quelto::runner {

inline const QString kChannelName = QStringLiteral("cn.quelto.remote/desktop");

class CaptureWorker;
class WaylandDesktop;

// The runner's desktop service on the named channel: prepare, capture, input and release, replying on
// the main thread. On X11 captures run on a worker thread with their own X connection and input
// goes out on the channel's; on a Wayland session the desktop portal serves all three.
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
    void stream(const QVariant &argument, std::shared_ptr<engine::MethodResult> result);
    bool PostClick(const QString &command);
    bool PostKey(const QString &command);
    // The sharing ended: nothing the guest pressed stays down, and the display is given back
    // (the portal session closed, the capture buffers freed).
    void release();

private:
    bool displayUsable() const;
    // Runs `work` on the capture thread for the prepared display, if it is still the main one,
    // and replies with its value or error.
    void onWorker(std::shared_ptr<engine::MethodResult> result,
                  std::function<std::pair<QVariant, QString>(CaptureWorker *, const CaptureTarget &)> work);
    std::optional<CaptureTarget> currentTarget() const;

    std::optional<CaptureTarget> _filter;
    quint32 _display = 0;

    _XDisplay *m_x = nullptr;
    bool m_xtest = false;
    std::shared_ptr<bool> m_lost;
    XInput m_input;
    CaptureWorker *m_worker = nullptr;
    QThread m_thread;
    std::unique_ptr<WaylandDesktop> m_wayland;
};

// The "stream" method's argument (the view's size, the edge, qualities, full, refine), checked;
// none when anything is missing or out of range. And its reply: the picture's size and tiles.
std::optional<StreamEncoder::Ask> StreamAskFromArgument(const QVariant &argument);
QVariant StreamReplyValue(const StreamEncoder::Result &frame);

// Delivers a reply through `result` on the main thread.
void ReplyOnMain(std::shared_ptr<engine::MethodResult> result, QVariant value, QString error = {});

} // namespace quelto::runner

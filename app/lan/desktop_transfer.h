#pragma once

#include "lan/desktop_source.h"
#include "lan/host_session.h"
#include "lan/socket_stream.h"
#include "lan/timings.h"

#include <QElapsedTimer>
#include <memory>
#include <optional>

namespace quelto {

inline const QString kScreenFailureText = QStringLiteral("无法读取主显示器。请检查录屏权限，并确认桌面已解锁。");
inline const QString kSizeFailureText = QStringLiteral("画面超出对方支持的尺寸或大小。");
inline const QString kInputFailureText = QStringLiteral("系统拒绝了键鼠操作，请检查辅助功能权限或改用只读。");

// Answers an approved guest's frame requests with paced captures and applies its input.
class DesktopTransfer {
public:
    DesktopTransfer(DesktopSource &desktop, std::shared_ptr<HostSession> session, std::shared_ptr<SocketStream> socket,
                    SessionTimings timings = {});

    // True to go on reading, false to end the session.
    QCoro::Task<bool> handle(QString line);

    // The Chinese text of the failure that ended the session, for the host's dialog.
    const std::optional<QString> &failure() const { return m_failure; }
    // A failure line went out: it is the session's last line, whichever flow wrote it.
    bool failed() const { return m_failure.has_value(); }

private:
    QCoro::Task<bool> _sendImage();
    QCoro::Task<bool> _fail(QString line, QString text);

    DesktopSource &m_desktop;
    std::shared_ptr<HostSession> m_session;
    std::shared_ptr<SocketStream> m_socket;
    SessionTimings m_timings;
    QElapsedTimer m_frameClock;
    QElapsedTimer m_inputWindow;
    int m_inputCount = 0;
    bool m_streaming = false;
    // The JPEG of the last image line sent, kept when the guest agreed to "same".
    QByteArray m_lastImage;
    std::optional<QString> m_failure;
};

} // namespace quelto

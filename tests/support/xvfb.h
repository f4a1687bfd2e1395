#pragma once

#include <QByteArray>
#include <QString>
#include <sys/types.h>

namespace quelto::testkit {

// An Xvfb server of its own (the display number comes from -displayfd, so parallel tests
// never collide). DISPLAY points at it while it lives.
class XvfbServer {
public:
    // `display` names the display to take (for example ":57"); by default Xvfb picks a free one.
    XvfbServer(int width, int height, const QByteArray &display = QByteArray());
    ~XvfbServer();
    bool isRunning() const { return m_pid > 0 && !m_name.isEmpty(); }
    const QByteArray &name() const { return m_name; }

private:
    pid_t m_pid = -1;
    QByteArray m_name;
    QByteArray m_savedDisplay;
    bool m_hadDisplay = false;
};

} // namespace quelto::testkit

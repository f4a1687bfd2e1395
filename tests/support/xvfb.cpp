/*
 * Runs an Xvfb child for the object's lifetime and points DISPLAY at it, then restores the earlier
 * value. The constructor blocks until the child writes its display number to a pipe, which also
 * shows that it is ready. Without a number, DISPLAY stays as it was and isRunning() is false.
 */
#include "support/xvfb.h"

#include <QtGlobal>
#include <csignal>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace quelto::testkit {

XvfbServer::XvfbServer(int width, int height, const QByteArray &display)
{
    // Kept apart from the value, so that an unset DISPLAY is not restored as an empty one.
    m_hadDisplay = qEnvironmentVariableIsSet("DISPLAY");
    m_savedDisplay = qgetenv("DISPLAY");
    int fds[2];
    if (pipe(fds) != 0)
        return;
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const std::string fd = std::to_string(fds[1]);
    m_pid = fork();
    if (m_pid == 0) {
        close(fds[0]);
        if (display.isEmpty())
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
                   "-noreset", static_cast<char *>(nullptr));
        else
            execlp("Xvfb", "Xvfb", display.constData(), "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(),
                   "-nolisten", "tcp", "-noreset", static_cast<char *>(nullptr));
        // Reached only if exec fails; the parent then reads end of file and gets no number.
        _exit(127);
    }
    // While the parent held this end open, a dead child would never show as end of file.
    close(fds[1]);
    QByteArray number;
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        // The 15 seconds apply to each byte, not to the whole number.
        if (poll(&p, 1, 15000) <= 0)
            break;
        char c;
        if (read(fds[0], &c, 1) != 1 || c == '\n')
            break;
        number.append(c);
    }
    close(fds[0]);
    if (!number.isEmpty()) {
        m_name = ":" + number;
        qputenv("DISPLAY", m_name);
    }
}

XvfbServer::~XvfbServer()
{
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        // Reaps the child, so no zombie stays behind.
        waitpid(m_pid, nullptr, 0);
    }
    if (m_hadDisplay)
        qputenv("DISPLAY", m_savedDisplay);
    else
        qunsetenv("DISPLAY");
}

} // namespace quelto::testkit

#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace quelto {

enum class AccessMode { view, control };
enum class SessionState { pending, viewing, controlling, ended };

QString accessName(AccessMode access);
std::optional<AccessMode> accessFromName(const QString &name);
QString stateName(SessionState state);

inline constexpr int kFrameEdgeLarge = 2560;
inline constexpr int kFrameEdgeSmall = 1440;
inline constexpr qsizetype kMaxJpegBytes = 1572864;
inline constexpr qsizetype kMaxJpegBytesSmallEdge = 786432;
// Longest line a guest accepts when it asked for frames: base64 of the largest JPEG plus "image ".
inline constexpr qsizetype kMaxImageLineBytes = 2097158;
inline constexpr qsizetype kMaxGuestLineBytes = 1024;

class SessionRequest {
public:
    SessionRequest(AccessMode access, bool desktop, int frameEdge)
        : m_access(access), m_desktop(desktop), m_frameEdge(frameEdge) {}

    AccessMode access() const { return m_access; }
    bool desktop() const { return m_desktop; }
    int frameEdge() const { return m_frameEdge; }

    QString encode() const;
    static SessionRequest decode(const QString &line);

    bool operator==(const SessionRequest &) const = default;

private:
    AccessMode m_access;
    bool m_desktop;
    int m_frameEdge;
};

class DesktopFrame {
public:
    static DesktopFrame fromJpeg(QByteArray jpeg);

    const QByteArray &jpeg() const { return m_jpeg; }
    int width() const { return m_width; }
    int height() const { return m_height; }

private:
    DesktopFrame(QByteArray jpeg, int width, int height) : m_jpeg(std::move(jpeg)), m_width(width), m_height(height) {}
    QByteArray m_jpeg;
    int m_width;
    int m_height;
};

// "image " followed by the padded standard base64 of the frame's JPEG.
QString encodeDesktopFrame(const DesktopFrame &frame);

class DesktopInput {
public:
    static DesktopInput parse(const QString &text);
    const QString &command() const { return m_command; }

private:
    explicit DesktopInput(QString command) : m_command(std::move(command)) {}
    QString m_command;
};

} // namespace quelto

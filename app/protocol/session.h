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

// The input extension: a guest that speaks it says so in its request ("input":2, only when it
// asks for control); a host that speaks it confirms with this line right after "desktop/1", only
// to such a guest and only when it grants control. Until both have spoken, neither side uses it.
inline constexpr int kInputExtensionVersion = 2;
inline const QString kInputAgreementLine = QStringLiteral("input/2");
// The unchanged-screen extension: a guest that speaks it says so in its request ("same":1, only
// when it asks for frames); a host that speaks it confirms with this line after "desktop/1" (and
// after "input/2" when it writes that), and from then on may answer "frame?" with the line
// "same" when the new capture is byte for byte the image it sent last.
inline constexpr int kSameFrameExtensionVersion = 1;
inline const QString kSameFrameAgreementLine = QStringLiteral("same/1");
inline const QString kSameFrameLine = QStringLiteral("same");
// The key-tap extension: a guest that offers the input extension may offer this too ("tap":1);
// a host that grants the input extension confirms it with this line right after "input/2".
// It adds "tap M": one modifier pressed and let go with nothing in between (Super alone opens
// the desktop's launcher, Shift alone switches an input method).
inline constexpr int kTapExtensionVersion = 1;
inline const QString kTapAgreementLine = QStringLiteral("tap/1");
// Scroll steps of one command, in whole notches, either way.
inline constexpr int kMaxScrollNotches = 10;

class SessionRequest {
public:
    // `extendedInput` and `clipboard` hold only for a control request with frames, `taps` only
    // with `extendedInput`, `sameFrames`, `streaming` and `files` for any request with frames.
    SessionRequest(AccessMode access, bool desktop, int frameEdge, bool extendedInput = false, bool sameFrames = false,
                   bool streaming = false, bool clipboard = false, bool files = false, bool taps = false)
        : m_access(access), m_desktop(desktop), m_frameEdge(frameEdge),
          m_extendedInput(extendedInput && desktop && access == AccessMode::control), m_sameFrames(sameFrames && desktop),
          m_streaming(streaming && desktop), m_clipboard(clipboard && desktop && access == AccessMode::control),
          m_files(files && desktop), m_taps(taps && m_extendedInput) {}

    AccessMode access() const { return m_access; }
    bool desktop() const { return m_desktop; }
    int frameEdge() const { return m_frameEdge; }
    // The guest offers the input extension.
    bool extendedInput() const { return m_extendedInput; }
    // The guest offers the unchanged-screen extension.
    bool sameFrames() const { return m_sameFrames; }
    // The guest offers the streaming extension.
    bool streaming() const { return m_streaming; }
    // The guest offers the shared-clipboard extension (only with control and frames).
    bool clipboard() const { return m_clipboard; }
    // The guest offers the file-transfer extension (with frames, to view or control).
    bool files() const { return m_files; }
    // The guest offers the key-tap extension (only with the input extension).
    bool taps() const { return m_taps; }

    QString encode() const;
    static SessionRequest decode(const QString &line);

    bool operator==(const SessionRequest &) const = default;

private:
    AccessMode m_access;
    bool m_desktop;
    int m_frameEdge;
    bool m_extendedInput;
    bool m_sameFrames;
    bool m_streaming;
    bool m_clipboard;
    bool m_files;
    bool m_taps;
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
    // The base forms (click, key, char); with `extended`, also those of the input extension:
    //   move X Y              pointer to (X, Y), 0–10000 of the picture like a click
    //   down B X Y, up B X Y  button B (left, middle, right) pressed or released at (X, Y)
    //   scroll DX DY          whole notches right/down (negative: left/up), each −10 to 10, not both 0
    //   press [M+]…K          key K of the wider table, pressed and released with the modifiers M
    //                         (ctrl, alt, shift, super; each at most once, in that order) held
    // and with `taps` (only together with `extended`), that extension's form:
    //   tap M                 modifier M alone, pressed and released
    static DesktopInput parse(const QString &text, bool extended = false, bool taps = false);
    const QString &command() const { return m_command; }
    // The key names that "press" takes.
    static const QStringList &pressKeys();

private:
    explicit DesktopInput(QString command) : m_command(std::move(command)) {}
    QString m_command;
};

} // namespace quelto

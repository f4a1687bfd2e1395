/*
 * Converts between wire text and checked values for the opening request, a whole-picture JPEG and
 * the guest's input commands. A request is checked by decode and then trimmed by its constructor,
 * a picture is walked segment by segment to find its size, and a command must match a fixed
 * grammar. Bad input ends in a FormatError, except that an optional request field with an
 * unexpected value merely counts as not given. Nothing is kept between calls but key lists and
 * patterns built once.
 */
#include "protocol/session.h"
#include "protocol/clipboard.h"
#include "protocol/files.h"

#include "core/errors.h"
#include "protocol/stream.h"

#include <QRegularExpression>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace quelto {

using ordered_json = nlohmann::ordered_json;

QString accessName(AccessMode access)
{
    return access == AccessMode::control ? QStringLiteral("control") : QStringLiteral("view");
}

std::optional<AccessMode> accessFromName(const QString &name)
{
    if (name == QLatin1String("view"))
        return AccessMode::view;
    if (name == QLatin1String("control"))
        return AccessMode::control;
    return std::nullopt;
}

QString stateName(SessionState state)
{
    switch (state) {
    case SessionState::pending:
        return QStringLiteral("pending");
    case SessionState::viewing:
        return QStringLiteral("viewing");
    case SessionState::controlling:
        return QStringLiteral("controlling");
    // Shares the return after the switch, so every path yields a name.
    case SessionState::ended:
        break;
    }
    return QStringLiteral("ended");
}

// Offers go out only with frames, and the constructor has already dropped those that lack control
// or the input extension they need. ordered_json keeps the fields in the order set here. A request
// without frames carries just version, type and access, so decode gives it the small edge.
QString SessionRequest::encode() const
{
    ordered_json object;
    object["version"] = 1;
    object["type"] = "session.request";
    object["access"] = accessName(m_access).toStdString();
    if (m_desktop) {
        object["desktop"] = 1;
        object["frameEdge"] = m_frameEdge;
        if (m_extendedInput)
            object["input"] = kInputExtensionVersion;
        if (m_sameFrames)
            object["same"] = kSameFrameExtensionVersion;
        if (m_streaming)
            object["stream"] = kStreamExtensionVersion;
        if (m_clipboard)
            object["clipboard"] = kClipboardExtensionVersion;
        if (m_files)
            object["files"] = kFilesExtensionVersion;
        if (m_taps)
            object["tap"] = kTapExtensionVersion;
    }
    return QString::fromStdString(object.dump());
}

namespace {
// A number written as 1.0 parses as a float and equals nothing here. Unsigned is tested first
// because is_number_integer is also true for unsigned values, and reading one above the signed
// range as long long would change it.
bool isIntegerEqual(const ordered_json &value, long long expected)
{
    if (value.is_number_unsigned())
        return expected >= 0 && value.get<unsigned long long>() == static_cast<unsigned long long>(expected);
    if (value.is_number_integer())
        return value.get<long long>() == expected;
    return false;
}

// JSON numbers compare by value whatever their spelling: 2560.0 equals 2560.
bool isNumberEqual(const ordered_json &value, long long expected)
{
    if (value.is_number_float())
        return value.get<double>() == static_cast<double>(expected);
    return isIntegerEqual(value, expected);
}
} // namespace

SessionRequest SessionRequest::decode(const QString &line)
{
    ordered_json object;
    try {
        object = ordered_json::parse(line.toStdString());
    } catch (const ordered_json::exception &error) {
        throw FormatError(std::string("Invalid JSON: ") + error.what());
    }
    // contains comes before each lookup because operator[] on a non-const object would insert a
    // missing key as null.
    if (!object.is_object() || !object.contains("version") || !isIntegerEqual(object["version"], 1)
        || !object.contains("type") || object["type"] != "session.request")
        throw FormatError("Expected a version 1 session.request");
    std::optional<AccessMode> access;
    if (object.contains("access") && object["access"].is_string())
        access = accessFromName(QString::fromStdString(object["access"].get<std::string>()));
    if (!access)
        throw FormatError("Unknown session access mode");
    // Another edge falls back to the small one instead of failing: 2560 and 2560.0 give 2560,
    // while 2000 or a string gives 1440.
    const int frameEdge = object.contains("frameEdge") && isNumberEqual(object["frameEdge"], kFrameEdgeLarge)
        ? kFrameEdgeLarge
        : kFrameEdgeSmall;
    const bool desktop = object.contains("desktop") && isNumberEqual(object["desktop"], 1);
    const bool extendedInput = object.contains("input") && isIntegerEqual(object["input"], kInputExtensionVersion);
    const bool sameFrames = object.contains("same") && isIntegerEqual(object["same"], kSameFrameExtensionVersion);
    const bool streaming = object.contains("stream") && isIntegerEqual(object["stream"], kStreamExtensionVersion);
    const bool clipboard = object.contains("clipboard") && isIntegerEqual(object["clipboard"], kClipboardExtensionVersion);
    const bool files = object.contains("files") && isIntegerEqual(object["files"], kFilesExtensionVersion);
    const bool taps = object.contains("tap") && isIntegerEqual(object["tap"], kTapExtensionVersion);
    // The constructor drops offers that do not fit: "input":2 with view access decodes without
    // extendedInput, and "tap" falls with it.
    return SessionRequest(*access, desktop, frameEdge, extendedInput, sameFrames, streaming, clipboard, files, taps);
}

DesktopFrame DesktopFrame::fromJpeg(QByteArray jpeg)
{
    const qsizetype n = jpeg.size();
    const auto *b = reinterpret_cast<const unsigned char *>(jpeg.constData());
    // The length test comes first so that the four byte reads stay inside the data.
    if (n < 12 || n > kMaxJpegBytes || b[0] != 0xFF || b[1] != 0xD8 || b[n - 2] != 0xFF || b[n - 1] != 0xD9)
        throw FormatError("Invalid desktop JPEG");
    qsizetype p = 2;
    // Each segment is FF, a marker byte, then a big-endian length that counts its own two bytes
    // but not the marker. The condition keeps the reads up to p + 3 inside the data.
    while (p + 4 < n) {
        if (b[p] != 0xFF)
            break;
        const unsigned char marker = b[p + 1];
        const qsizetype length = b[p + 2] * 256 + b[p + 3];
        if (length < 2 || p + 2 + length > n)
            break;
        // Start of scan: compressed picture data follows, and the frame header with the size has
        // to come before it.
        if (marker == 0xDA)
            break;
        // Baseline (C0) and progressive (C2) frame headers are accepted. A length of at least 8
        // covers the reads up to p + 8. Height comes first: 05 A0 0A 00 means 1440 high and 2560
        // wide.
        if ((marker == 0xC0 || marker == 0xC2) && length >= 8) {
            const int height = b[p + 5] * 256 + b[p + 6];
            const int width = b[p + 7] * 256 + b[p + 8];
            if (width >= 1 && width <= kFrameEdgeLarge && height >= 1 && height <= kFrameEdgeLarge)
                return DesktopFrame(std::move(jpeg), width, height);
            break;
        }
        // The 2 is for the marker: a segment of length 16 at p = 2 puts the next one at 20.
        p += length + 2;
    }
    throw FormatError("Unsupported desktop frame dimensions");
}

QString encodeDesktopFrame(const DesktopFrame &frame)
{
    return QStringLiteral("image ") + QString::fromLatin1(frame.jpeg().toBase64());
}

// Built on the first call and shared afterwards: 15 named keys, f1 to f12, 26 letters and 10
// digits, 63 in all.
const QStringList &DesktopInput::pressKeys()
{
    static const QStringList keys = [] {
        QStringList names{"enter", "tab", "backspace", "escape", "left", "right", "up", "down", "delete", "insert",
                          "home", "end", "pageup", "pagedown", "space"};
        for (int f = 1; f <= 12; ++f)
            names << QStringLiteral("f%1").arg(f);
        for (char c = 'a'; c <= 'z'; ++c)
            names << QString(QLatin1Char(c));
        for (char c = '0'; c <= '9'; ++c)
            names << QString(QLatin1Char(c));
        return names;
    }();
    return keys;
}

namespace {

// Expects one to five digits, as the patterns capture them, so no sign or overflow can occur and
// the upper bound is enough.
bool isPosition(const QString &x, const QString &y)
{
    return x.toInt() <= 10000 && y.toInt() <= 10000;
}

bool isExtendedInput(const QString &text)
{
    static const QRegularExpression move(QStringLiteral("^move ([0-9]{1,5}) ([0-9]{1,5})$"));
    static const QRegularExpression button(QStringLiteral("^(?:down|up) (?:left|middle|right) ([0-9]{1,5}) ([0-9]{1,5})$"));
    // Each step has one spelling: "05", "+3" and "-0" do not match. Two digits allow up to 99, so
    // the limit of 10 is checked after the match.
    static const QRegularExpression scroll(QStringLiteral("^scroll (0|-?[1-9][0-9]?) (0|-?[1-9][0-9]?)$"));
    // The optional groups fix the order of the modifiers: "press ctrl+shift+a" matches, "press
    // shift+ctrl+a" does not. The key part is loose, so "f13" gets through here and is refused by
    // the lookup in pressKeys.
    static const QRegularExpression press(QStringLiteral("^press (?:ctrl\\+)?(?:alt\\+)?(?:shift\\+)?(?:super\\+)?([a-z0-9]+)$"));
    if (const auto m = move.match(text); m.hasMatch())
        return isPosition(m.captured(1), m.captured(2));
    if (const auto m = button.match(text); m.hasMatch())
        return isPosition(m.captured(1), m.captured(2));
    if (const auto m = scroll.match(text); m.hasMatch()) {
        const int dx = m.captured(1).toInt(), dy = m.captured(2).toInt();
        return std::abs(dx) <= kMaxScrollNotches && std::abs(dy) <= kMaxScrollNotches && (dx || dy);
    }
    if (const auto m = press.match(text); m.hasMatch())
        return DesktopInput::pressKeys().contains(m.captured(1));
    return false;
}

} // namespace

// The accepted text is stored unchanged, not split into its parts. Extended forms are tried first
// and a miss falls through to the base forms; a click or code out of range falls through as well,
// down to the throw at the end.
DesktopInput DesktopInput::parse(const QString &text, bool extended, bool taps)
{
    if (extended && isExtendedInput(text))
        return DesktopInput(text);
    static const QRegularExpression tap(QStringLiteral("^tap (?:ctrl|alt|shift|super)$"));
    if (extended && taps && tap.match(text).hasMatch())
        return DesktopInput(text);

    static const QRegularExpression _click(QStringLiteral("^click ([0-9]{1,5}) ([0-9]{1,5})$"));
    static const QRegularExpression charPattern(QStringLiteral("^char [0-9a-f]{2,6}$"));
    static const QStringList keys = {"enter", "tab", "backspace", "escape", "left", "right", "up", "down"};

    if (const auto match = _click.match(text); match.hasMatch()) {
        if (match.captured(1).toInt() <= 10000 && match.captured(2).toInt() <= 10000)
            return DesktopInput(text);
    }
    if (text.startsWith(QLatin1String("key ")) && keys.contains(text.mid(4)))
        return DesktopInput(text);
    if (charPattern.match(text).hasMatch()) {
        // Six hex digits fit in a uint but can exceed the last Unicode code point, 10FFFF. "char
        // 1f600" passes, while "char 0a" (a control code) and "char d800" (a surrogate, no
        // character by itself) fail.
        const uint code = text.mid(5).toUInt(nullptr, 16);
        const bool control = code < 32 || (code >= 127 && code <= 159);
        const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
        if (!control && !surrogate && code <= 0x10FFFF)
            return DesktopInput(text);
    }
    throw FormatError("Invalid desktop input");
}

} // namespace quelto

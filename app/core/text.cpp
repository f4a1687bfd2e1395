/*
 * Checks and converts text in several encodings, and supplies random bytes. The functions share no
 * mutable state; the base64 table is built on first use and constant afterwards. Malformed UTF-8
 * and a failing random source throw, whereas the number, hex and base64 functions report bad input
 * through their return value.
 */
#include "core/text.h"

#include "core/errors.h"

#include <array>
#include <cstring>

#include <openssl/rand.h>

namespace quelto::core {

QString decodeUtf8Strict(QByteArrayView bytes)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    // Image lines are megabytes of ASCII: check eight bytes at a time, and when every byte is
    // ASCII let Latin-1 conversion (which is the same for ASCII) do the widening.
    bool ascii = true;
    while (i < n) {
        if (i + 8 <= n) {
            quint64 word;
            // memcpy reads the word at any alignment. The mask picks the top bit of each byte, so
            // zero means all eight are below 0x80, whatever the byte order.
            std::memcpy(&word, p + i, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        ascii = false;
        int extra;
        char32_t cp;
        char32_t minimum;
        // The lead byte gives the number of continuation bytes, the first bits of the code point
        // and the smallest value that needs this length. For E2 82 AC, extra is 2 and cp goes from
        // 2 to 0x82 to 0x20AC, which is above the minimum of 0x800.
        if ((c & 0xE0) == 0xC0) {
            extra = 1, cp = c & 0x1F, minimum = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, cp = c & 0x0F, minimum = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, cp = c & 0x07, minimum = 0x10000;
        } else {
            throw FormatError("Invalid UTF-8 byte");
        }
        // The last continuation byte sits at i + extra, so that index must lie inside the input
        // before the loop reads it.
        if (i + extra >= n)
            throw FormatError("Unfinished UTF-8 sequence");
        for (int k = 1; k <= extra; ++k) {
            const unsigned char d = p[i + k];
            if ((d & 0xC0) != 0x80)
                throw FormatError("Invalid UTF-8 continuation byte");
            cp = (cp << 6) | (d & 0x3F);
        }
        // C0 80 decodes to 0, below the two-byte minimum of 0x80, and is refused here.
        if (cp < minimum)
            throw FormatError("Overlong UTF-8 sequence");
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            throw FormatError("Invalid UTF-8 code point");
        i += extra + 1;
    }
    if (ascii)
        return QString::fromLatin1(bytes);
    // QString::fromUtf8 drops a leading byte-order mark; the line keeps it as U+FEFF.
    if (bytes.startsWith("\xEF\xBB\xBF"))
        return QChar(0xFEFF) + QString::fromUtf8(bytes.sliced(3));
    return QString::fromUtf8(bytes);
}

std::optional<qint64> lineDecimal(QByteArrayView text, int digits)
{
    // A lone 0 passes, 007 does not. The length cap also bounds the sum below: up to 18 digits
    // always fit a qint64, so callers must keep the cap within that.
    if (text.isEmpty() || text.size() > digits || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    qint64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Capital letters are refused; an empty text passes when length is 0.
bool isLowerHex(const QString &text, qsizetype length)
{
    if (text.size() != length)
        return false;
    for (QChar ch : text) {
        const char16_t u = ch.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f')))
            return false;
    }
    return true;
}

QByteArray secureRandom(qsizetype count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), int(count)) != 1)
        throw Error("Secure random source failed");
    return bytes;
}

bool decodeBase64Strict(QByteArrayView text, QByteArray &out)
{
    // A table-driven decoder: every screen frame passes through here, and a byte-at-a-time
    // decoder costs more than the JPEG decoding that follows.
    static const auto table = [] {
        std::array<qint8, 256> values{};
        // -1 marks every byte outside the alphabet, '=' included, so padding anywhere but at the
        // end fails the same test as a stray character.
        values.fill(-1);
        const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i)
            values[static_cast<unsigned char>(alphabet[i])] = qint8(i);
        return values;
    }();
    const qsizetype size = text.size();
    if (size % 4 != 0)
        return false;
    qsizetype padding = 0;
    if (size > 0 && text[size - 1] == '=')
        padding = size > 1 && text[size - 2] == '=' ? 2 : 1;
    // Four characters give three bytes, less one for each padding sign: 8 characters ending in ==
    // give 4 bytes.
    QByteArray result(size / 4 * 3 - padding, Qt::Uninitialized);
    auto *target = reinterpret_cast<unsigned char *>(result.data());
    const auto *source = reinterpret_cast<const unsigned char *>(text.data());
    const qsizetype whole = size - (padding ? 4 : 0);
    qsizetype written = 0;
    for (qsizetype i = 0; i < whole; i += 4) {
        const int a = table[source[i]], b = table[source[i + 1]], c = table[source[i + 2]], d = table[source[i + 3]];
        // Valid values are 0 to 63 and -1 has its sign bit set, so the combined value is negative
        // exactly when at least one character is invalid.
        if ((a | b | c | d) < 0)
            return false;
        // Four 6-bit values form 24 bits: TWFu is 19, 22, 5, 46, which gives 0x4D616E, the bytes
        // of "Man".
        const quint32 group = quint32(a) << 18 | quint32(b) << 12 | quint32(c) << 6 | quint32(d);
        target[written++] = uchar(group >> 16);
        target[written++] = uchar(group >> 8);
        target[written++] = uchar(group);
    }
    if (padding) {
        const qsizetype i = whole;
        const int a = table[source[i]], b = table[source[i + 1]];
        const int c = padding == 1 ? table[source[i + 2]] : 0;
        if ((a | b | c) < 0)
            return false;
        const quint32 group = quint32(a) << 18 | quint32(b) << 12 | quint32(c) << 6;
        target[written++] = uchar(group >> 16);
        if (padding == 1)
            target[written++] = uchar(group >> 8);
    }
    // Assigned only on success, so a refused text leaves the caller's buffer as it was.
    out = std::move(result);
    return true;
}

} // namespace quelto::core

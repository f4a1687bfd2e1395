#include "core/text.h"

#include "core/errors.h"

#include <openssl/rand.h>

namespace quelto::core {

QString decodeUtf8Strict(QByteArrayView bytes)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        int extra;
        char32_t cp;
        char32_t minimum;
        if ((c & 0xE0) == 0xC0) {
            extra = 1, cp = c & 0x1F, minimum = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, cp = c & 0x0F, minimum = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, cp = c & 0x07, minimum = 0x10000;
        } else {
            throw FormatError("Invalid UTF-8 byte");
        }
        if (i + extra >= n)
            throw FormatError("Unfinished UTF-8 sequence");
        for (int k = 1; k <= extra; ++k) {
            const unsigned char d = p[i + k];
            if ((d & 0xC0) != 0x80)
                throw FormatError("Invalid UTF-8 continuation byte");
            cp = (cp << 6) | (d & 0x3F);
        }
        if (cp < minimum)
            throw FormatError("Overlong UTF-8 sequence");
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            throw FormatError("Invalid UTF-8 code point");
        i += extra + 1;
    }
    // QString::fromUtf8 drops a leading byte-order mark; the line keeps it as U+FEFF.
    if (bytes.startsWith("\xEF\xBB\xBF"))
        return QChar(0xFEFF) + QString::fromUtf8(bytes.sliced(3));
    return QString::fromUtf8(bytes);
}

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
    if (text.size() % 4 != 0)
        return false;
    auto result = QByteArray::fromBase64Encoding(text.toByteArray(), QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return false;
    out = std::move(result.decoded);
    return true;
}

} // namespace quelto::core

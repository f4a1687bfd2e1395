/*
 * Turns QVariant values into tagged bytes and back. A value is one tag byte plus its payload, and
 * containers write their items the same way, so write() and Reader::value() recurse as mirror
 * images and must change together. Padding counts from the start of the whole buffer, including a
 * reply's flag byte, so a message has to be built and read as one buffer. On top of this, the
 * StandardCodec methods and MethodReply::decode frame calls and replies, and the decoders refuse
 * leftover bytes.
 */
#include "engine/codec.h"

#include <QDataStream>
#include <cstring>

namespace quelto::engine {

namespace {

// These numbers go out as bytes, so both ends must agree on them. Reading a tag without an entry,
// such as 5 or 9, throws.
enum Tag : quint8 {
    Null = 0,
    True = 1,
    False = 2,
    Int32 = 3,
    Int64 = 4,
    Float64 = 6,
    String = 7,
    Uint8List = 8,
    List = 12,
    Map = 13,
};

// Sizes below 254 fit in one byte; 254 and 255 are markers for a two- or four-byte size that
// follows. So 253 takes one byte, 300 takes three and 70000 takes five. The wider sizes are in
// host byte order, which Reader::raw() relies on.
void putSize(QByteArray &out, quint32 size)
{
    if (size < 254) {
        out.append(char(size));
    } else if (size <= 0xFFFF) {
        out.append(char(254));
        const quint16 v = quint16(size);
        out.append(reinterpret_cast<const char *>(&v), 2);
    } else {
        out.append(char(255));
        out.append(reinterpret_cast<const char *>(&size), 4);
    }
}

// With only a tag written the size is 1, so aligning to 8 adds seven zeros; behind a reply's flag
// byte it is 2 and adds six.
void align(QByteArray &out, int alignment)
{
    while (out.size() % alignment != 0)
        out.append('\0');
}

void write(QByteArray &out, const QVariant &value)
{
    // A null variant that still has a text or byte array type is written as an empty value of that
    // type, not as Null.
    if (!value.isValid() || value.isNull()) {
        if (value.typeId() == QMetaType::QByteArray) {
            out.append(char(Uint8List));
            putSize(out, 0);
            return;
        }
        if (value.typeId() == QMetaType::QString) {
            out.append(char(String));
            putSize(out, 0);
            return;
        }
        out.append(char(Null));
        return;
    }
    switch (value.typeId()) {
    case QMetaType::Bool:
        out.append(char(value.toBool() ? True : False));
        return;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::ULong:
    case QMetaType::ULongLong: {
        const qint64 v = value.toLongLong();
        // The value decides the width, not the C++ type: 2147483647 takes four bytes after the
        // tag, 2147483648 takes eight.
        if (v >= INT32_MIN && v <= INT32_MAX) {
            out.append(char(Int32));
            const qint32 i = qint32(v);
            out.append(reinterpret_cast<const char *>(&i), 4);
        } else {
            out.append(char(Int64));
            out.append(reinterpret_cast<const char *>(&v), 8);
        }
        return;
    }
    case QMetaType::Double:
    case QMetaType::Float: {
        out.append(char(Float64));
        align(out, 8);
        const double d = value.toDouble();
        out.append(reinterpret_cast<const char *>(&d), 8);
        return;
    }
    case QMetaType::QString: {
        const QByteArray utf8 = value.toString().toUtf8();
        out.append(char(String));
        putSize(out, quint32(utf8.size()));
        out.append(utf8);
        return;
    }
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        out.append(char(Uint8List));
        putSize(out, quint32(bytes.size()));
        out.append(bytes);
        return;
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        const QVariantList list = value.toList();
        out.append(char(List));
        putSize(out, quint32(list.size()));
        for (const auto &item : list)
            write(out, item);
        return;
    }
    case QMetaType::QVariantMap: {
        const QVariantMap map = value.toMap();
        out.append(char(Map));
        putSize(out, quint32(map.size()));
        // Keys and values alternate with no end marker, so the count above must match. QVariantMap
        // iterates in key order, which makes equal maps encode alike.
        for (auto it = map.begin(); it != map.end(); ++it) {
            write(out, it.key());
            write(out, it.value());
        }
        return;
    }
    default:
        throw CodecError(std::string("Unsupported value type: ") + value.typeName());
    }
}

// A forward-only cursor over the caller's bytes. It keeps a reference, so the array must outlive
// the reader.
class Reader {
public:
    explicit Reader(const QByteArray &bytes) : m_bytes(bytes) {}
    bool atEnd() const { return m_pos == m_bytes.size(); }

    // Runs before every read, so a size larger than the remaining input throws before anything is
    // copied.
    void need(qsizetype n)
    {
        if (n < 0 || m_pos + n > m_bytes.size())
            throw CodecError("Message corrupted");
    }
    quint8 byte()
    {
        need(1);
        return quint8(m_bytes[m_pos++]);
    }
    template<typename T>
    T raw()
    {
        need(sizeof(T));
        T v;
        // Copied rather than cast, because the position need not be aligned for T.
        std::memcpy(&v, m_bytes.constData() + m_pos, sizeof(T));
        m_pos += sizeof(T);
        return v;
    }
    quint32 size()
    {
        const quint8 b = byte();
        if (b < 254)
            return b;
        if (b == 254)
            return raw<quint16>();
        return raw<quint32>();
    }
    QByteArray take(quint32 n)
    {
        need(qsizetype(n));
        QByteArray out = m_bytes.mid(m_pos, n);
        m_pos += n;
        return out;
    }
    void align(int alignment)
    {
        // At position 2 with alignment 8 this skips 6. It may step past the end; the next need()
        // then throws.
        const qsizetype mod = m_pos % alignment;
        if (mod)
            m_pos += alignment - mod;
    }

    QVariant value(int depth = 0)
    {
        // Bounds the recursion so that hostile nesting cannot exhaust the stack. The outermost
        // value has depth 0, so 64 containers may enclose a value.
        if (depth > 64)
            throw CodecError("Message nested too deeply");
        switch (byte()) {
        case Null:
            return {};
        case True:
            return true;
        case False:
            return false;
        case Int32:
            // Widened so that callers see one integer type whichever width was sent.
            return qint64(raw<qint32>());
        case Int64:
            return raw<qint64>();
        case Float64:
            align(8);
            return raw<double>();
        case String:
            return QString::fromUtf8(take(size()));
        case Uint8List: {
            QByteArray bytes = take(size());
            return bytes;
        }
        case List: {
            const quint32 n = size();
            QVariantList list;
            // Nothing is reserved from the count: a false one fails at the first missing item
            // instead of allocating for it.
            for (quint32 i = 0; i < n; ++i)
                list.append(value(depth + 1));
            return list;
        }
        case Map: {
            const quint32 n = size();
            QVariantMap map;
            for (quint32 i = 0; i < n; ++i) {
                // Read in its own statement because the key must be consumed before the value. A
                // non-text key is converted, so 5 becomes "5", and a repeated key keeps the last
                // value.
                const QVariant key = value(depth + 1);
                map.insert(key.toString(), value(depth + 1));
            }
            return map;
        }
        default:
            throw CodecError("Message corrupted");
        }
    }

private:
    const QByteArray &m_bytes;
    qsizetype m_pos = 0;
};

} // namespace

QByteArray StandardCodec::encodeValue(const QVariant &value)
{
    QByteArray out;
    write(out, value);
    return out;
}

QVariant StandardCodec::decodeValue(const QByteArray &bytes)
{
    Reader reader(bytes);
    QVariant value = reader.value();
    if (!reader.atEnd())
        throw CodecError("Message corrupted");
    return value;
}

QByteArray StandardCodec::encodeMethodCall(const QString &method, const QVariant &argument)
{
    QByteArray out;
    // Name and argument stand back to back without a wrapper; a call without an argument still
    // carries a Null.
    write(out, method);
    write(out, argument);
    return out;
}

std::pair<QString, QVariant> StandardCodec::decodeMethodCall(const QByteArray &bytes)
{
    Reader reader(bytes);
    const QVariant method = reader.value();
    const QVariant argument = reader.value();
    if (method.typeId() != QMetaType::QString || !reader.atEnd())
        throw CodecError("Invalid method call");
    return {method.toString(), argument};
}

QByteArray StandardCodec::encodeSuccess(const QVariant &result)
{
    // Flag 0 marks success and 1 an error; MethodReply::decode branches on it.
    QByteArray out(1, '\0');
    write(out, result);
    return out;
}

QByteArray StandardCodec::encodeError(const QString &code, const QVariant &message, const QVariant &details)
{
    QByteArray out(1, '\1');
    write(out, code);
    write(out, message);
    write(out, details);
    return out;
}

MethodReply MethodReply::decode(const QByteArray &envelope)
{
    MethodReply reply;
    // Keeps the default kind, NotImplemented.
    if (envelope.isEmpty())
        return reply;
    Reader reader(envelope);
    const quint8 flag = reader.byte();
    if (flag == 0) {
        reply.kind = Success;
        reply.result = reader.value();
    } else if (flag == 1) {
        reply.kind = Failure;
        reply.code = reader.value().toString();
        reply.message = reader.value();
        reply.details = reader.value();
    } else {
        throw CodecError("Invalid envelope");
    }
    if (!reader.atEnd())
        throw CodecError("Invalid envelope");
    return reply;
}

} // namespace quelto::engine

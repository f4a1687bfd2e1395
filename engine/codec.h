#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <optional>
#include <stdexcept>

namespace quelto::engine {

// The one standard codec for values that cross the method channel: null, booleans, integers,
// reals, text, byte arrays, lists and maps (text keys). Only bytes cross the boundary.
class StandardCodec {
public:
    static QByteArray encodeValue(const QVariant &value);
    // Throws CodecError on malformed bytes.
    static QVariant decodeValue(const QByteArray &bytes);

    static QByteArray encodeMethodCall(const QString &method, const QVariant &argument);
    static std::pair<QString, QVariant> decodeMethodCall(const QByteArray &bytes);

    static QByteArray encodeSuccess(const QVariant &result);
    static QByteArray encodeError(const QString &code, const QVariant &message, const QVariant &details);
    // An empty envelope means "not implemented".
};

class CodecError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A decoded reply envelope.
struct MethodReply {
    enum Kind { Success, Failure, NotImplemented } kind = NotImplemented;
    QVariant result;
    QString code;
    QVariant message;
    QVariant details;

    static MethodReply decode(const QByteArray &envelope);
};

} // namespace quelto::engine

#pragma once

#include <QString>
#include <QVariant>
#include <stdexcept>
#include <string>

namespace quelto {

// Base of every failure that App raises on purpose. Messages are short English texts for
// developers; the dialogs map the kind to a Chinese text.
class Error : public std::runtime_error {
public:
    explicit Error(const char *message) : std::runtime_error(message) {}
    explicit Error(const std::string &message) : std::runtime_error(message) {}
    explicit Error(const QString &message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromUtf8(what()); }
};

// A bad line, record, frame, input command, invitation or ticket.
class FormatError : public Error {
public:
    using Error::Error;
};

class TimeoutError : public Error {
public:
    using Error::Error;
};

// A TLS or pin failure, and the guest's "Invitation rejected".
class HandshakeError : public Error {
public:
    using Error::Error;
};

// Network and connection failures, "Connection cancelled" among them.
class SocketError : public Error {
public:
    using Error::Error;
};

// An operation in the wrong state.
class StateError : public Error {
public:
    using Error::Error;
};

class ArgumentError : public Error {
public:
    ArgumentError(QString name, const QString &message, QVariant value = {})
        : Error(message), m_name(std::move(name)), m_value(std::move(value)) {}
    const QString &name() const { return m_name; }
    const QVariant &value() const { return m_value; }

private:
    QString m_name;
    QVariant m_value;
};

// A file could not be read or written; `path` may be empty.
class FileSystemError : public Error {
public:
    FileSystemError(const QString &message, QString path) : Error(message), m_path(std::move(path)) {}
    const QString &path() const { return m_path; }

private:
    QString m_path;
};

// The pairing layer's failure: a complete Chinese message for the user, and whether the
// service itself could not be reached (the share dialog then falls back to direct paths).
class PairingFailure : public Error {
public:
    explicit PairingFailure(const QString &message, bool serviceUnreachable = false)
        : Error(message), m_serviceUnreachable(serviceUnreachable) {}
    bool serviceUnreachable() const { return m_serviceUnreachable; }

private:
    bool m_serviceUnreachable;
};

} // namespace quelto

namespace quelto {

// A helper program could not be started (missing, not executable).
class ProcessStartError : public Error {
public:
    using Error::Error;
};

} // namespace quelto

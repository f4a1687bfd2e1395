#pragma once

#include <QString>
#include <QUrl>
#include <optional>

namespace quelto {

// Labels of the code derivations. Every build that is to pair with another must use the same.
inline constexpr char kPairDomainLabel[] = "quelto-pair-v1";      // 14 characters
inline constexpr char kRoomPurpose[] = "room";                    // 4
inline constexpr char kTokenPurpose[] = "lan-token";              // 9
inline constexpr char kProofPurpose[] = "certificate:";           // 12, then the fingerprint
inline constexpr char kCodeAlphabet[] = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";

inline const QString kServiceAddressError = QStringLiteral("需要 HTTPS 服务地址，本机测试可用 http://127.0.0.1");

// Checks a pairing-service address: https, or http on a loopback IP literal; no user, query,
// fragment or path. Returns it without a trailing "/".
QUrl serviceAddress(const QString &text);

// "https://host:port" of an accepted service address (no trailing "/").
QString serviceAddressText(const QUrl &address);

// A connection code together with the pairing service that it is valid on.
class PairInvite {
public:
    PairInvite(QUrl via, QString code) : m_via(std::move(via)), m_code(std::move(code)) {}

    static PairInvite issue(const QUrl &via);
    static PairInvite parse(const QString &text, const std::optional<QUrl> &via = std::nullopt);
    static QString normalize(const QString &text);
    static bool isCode(const QString &text);

    const QUrl &via() const { return m_via; }
    const QString &code() const { return m_code; }
    QString displayCode() const;
    QString link() const;
    QString room() const;
    QString token() const;
    QString proof(const QString &fingerprint) const;

private:
    QString _derive(const QString &purpose) const;

    QUrl m_via;
    QString m_code;
};

} // namespace quelto

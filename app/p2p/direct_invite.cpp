#include "p2p/direct_invite.h"

#include "core/errors.h"

#include <QNetworkInterface>
#include <QSet>

namespace quelto {

bool DirectInvite::canAdvertise(const QHostAddress &address)
{
    if (address.isNull() || address.isLoopback() || address.isLinkLocal() || address.isMulticast())
        return false;
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 v4 = address.toIPv4Address();
        const quint8 first = quint8(v4 >> 24);
        return first != 0 && first < 224;
    }
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        const quint8 first = address.toIPv6Address()[0];
        return (first & 0xE0) == 0x20 || (first & 0xFE) == 0xFC;
    }
    return false;
}

QList<QList<QHostAddress>> DirectInvite::systemInterfaces()
{
    QList<QList<QHostAddress>> interfaces;
    for (const auto &interface : QNetworkInterface::allInterfaces()) {
        QList<QHostAddress> addresses;
        for (const auto &entry : interface.addressEntries())
            addresses.append(entry.ip());
        interfaces.append(addresses);
    }
    return interfaces;
}

QCoro::Task<QList<QHostAddress>> DirectInvite::interfaceAddresses(InterfaceLister lister)
{
    QSet<QString> seen;
    QList<QHostAddress> v4;
    QList<QHostAddress> v6;
    for (const auto &interface : lister()) {
        for (const auto &address : interface) {
            if (!canAdvertise(address))
                continue;
            const QString text = addressText(address);
            if (seen.contains(text))
                continue;
            seen.insert(text);
            (address.protocol() == QAbstractSocket::IPv4Protocol ? v4 : v6).append(address);
        }
    }
    QList<QHostAddress> result;
    for (qsizetype i = 0; i < kMaxDirectPaths && (i < v4.size() || i < v6.size()); ++i) {
        if (i < v4.size())
            result.append(v4[i]);
        if (i < v6.size())
            result.append(v6[i]);
    }
    co_return result.mid(0, kMaxDirectPaths);
}

QString DirectInvite::encode() const
{
    ordered_json object;
    object["base"] = m_base.encode().toStdString();
    object["paths"] = ordered_json::array();
    for (const auto &path : m_paths)
        object["paths"].push_back(ordered_json::array({addressText(path.address()).toStdString(), path.port()}));
    if (m_offer)
        object["sdp"] = m_offer->sdp().toStdString();
    return _encode(QStringLiteral("QL4-"), object);
}

DirectInvite DirectInvite::parse(const QString &text)
{
    const ordered_json object = _decodeMap(QStringLiteral("QL4-"), text);
    const FormatError invalid("Invalid direct invitation");
    const bool hasSdp = object.contains("sdp") && !object["sdp"].is_null();
    if (!object.contains("base") || !object["base"].is_string() || !object.contains("paths")
        || !object["paths"].is_array() || object["paths"].size() > kMaxDirectPaths)
        throw invalid;
    if (hasSdp && (!object["sdp"].is_string() || !QString::fromStdString(object["sdp"].get<std::string>()).startsWith(QLatin1String("v=0"))))
        throw invalid;
    if (object["paths"].empty() && !hasSdp)
        throw invalid;

    const LanInvitation base = LanInvitation::parse(QString::fromStdString(object["base"].get<std::string>()));
    if (addressText(base.address()) != QLatin1String("127.0.0.1"))
        throw FormatError("Invalid shared endpoint");

    QList<LanInvitation> paths;
    for (const auto &element : object["paths"]) {
        if (!element.is_array() || element.size() != 2 || !element[0].is_string() || !element[1].is_number_integer())
            throw FormatError("Invalid invitation route");
        const auto address = parseIpLiteral(QString::fromStdString(element[0].get<std::string>()));
        const long long port = element[1].is_number_unsigned() ? static_cast<long long>(std::min<unsigned long long>(element[1].get<unsigned long long>(), 1u << 20))
                                                                : element[1].get<long long>();
        if (!address || !canAdvertise(*address) || port < 1 || port > 65535)
            throw FormatError("Invalid invitation address");
        paths.append(base.at(*address, int(port)));
    }
    std::optional<PeerOffer> offer;
    if (hasSdp)
        offer = PeerOffer(base, QString::fromStdString(object["sdp"].get<std::string>()));
    return DirectInvite(base, paths, offer);
}

} // namespace quelto

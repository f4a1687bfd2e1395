/*
 * Turns the command line into an Options value, or into a text that says what is wrong with it.
 * One pass takes options in name and value pairs, checks each value with small strict parsers and
 * stores it; the first problem ends the parse. Rules that involve several options are checked
 * after the pass, so their order on the command line does not matter. Cluster settings gather in a
 * local value and reach the configuration only once those rules hold. No file is opened here:
 * paths are just stored for the caller.
 */
#include "pairing-service/options.h"

#include <QRegularExpression>
#include <cmath>

namespace quelto::pairing {

// Printed after the problem text when parsing fails, and alone for --help. The ranges named here
// are enforced in parseOptions, so change both together.
const char *const kUsage =
    "usage: quelto-pairing [--listen ADDRESS] [--port N] [--tls-cert FILE --tls-key FILE]\n"
    "                      [--capacity ROOMS] [--per-address CONNECTIONS] [--host-keys-file FILE]\n"
    "                      [--ping-interval SECONDS] [--idle-limit SECONDS] [--message-limit SECONDS]\n"
    "                      [--trusted-proxy ADDRESS[/BITS]]... [--metrics-port N] [--metrics-listen ADDRESS]\n"
    "                      [--store ADDRESS [--store-port N] --cluster-listen ADDRESS --cluster-port N\n"
    "                       --cluster-key-file FILE]\n"
    "\n"
    "  --listen ADDRESS         the literal IPv4 or IPv6 address to listen on (default 127.0.0.1)\n"
    "  --port N                 the port, 0 to 65535 (default 0: any free port, printed)\n"
    "  --tls-cert, --tls-key    PEM files: speak TLS (wss) instead of plain WebSocket\n"
    "  --capacity ROOMS         waiting hosts at once (default 10000)\n"
    "  --per-address N          connections at once from one client address (default 64)\n"
    "  --host-keys-file FILE    keys that hosts must present, one per line\n"
    "  --ping-interval SECONDS  a quiet connection is pinged after this (default 30)\n"
    "  --idle-limit SECONDS     and closed after this without anything (default 90)\n"
    "  --message-limit SECONDS  a message must be complete this long after it began (default 30)\n"
    "  --trusted-proxy ADDR[/BITS]  a proxy whose X-Real-IP / X-Forwarded-For names the client\n"
    "                           (repeatable, or comma-separated)\n"
    "  --metrics-port N         serve the operators' figures on this port\n"
    "  --metrics-listen ADDRESS and this address (default 127.0.0.1)\n"
    "  --store ADDRESS          a cluster: the Redis server (literal address) where the instances\n"
    "                           keep their rooms; without it, this instance alone, rooms in memory\n"
    "  --store-port N           its port (default 6379)\n"
    "  --cluster-listen ADDRESS where the other instances reach this one (a literal address, not\n"
    "                           0.0.0.0 or ::, as they are told it)\n"
    "  --cluster-port N         and the port (0: any free port, printed)\n"
    "  --cluster-key-file FILE  the key that all instances share (at least 16 characters), or\n"
    "                           QUELTO_PAIRING_CLUSTER_KEY; never on the command line\n"
    "  --help                   this text\n";

namespace {

// A literal address, nothing a resolver or a lenient parser would turn into one.
bool literalAddress(const QString &text, QHostAddress &address)
{
    static const QRegularExpression ipv4(QStringLiteral("^(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])"
                                                        "(\\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])){3}$"));
    // A filter on characters only, which keeps out brackets and scope suffixes; setAddress below
    // decides whether the text is a real address.
    static const QRegularExpression ipv6(QStringLiteral("^[0-9A-Fa-f:.]+$"));
    if (!ipv4.match(text).hasMatch() && !(text.contains(u':') && ipv6.match(text).hasMatch()))
        return false;
    return address.setAddress(text);
}

// Gives no value both for malformed text and for a number outside low to high, bounds included.
// Signs, spaces and empty text fail the pattern. At most nine digits means the conversion cannot
// overflow, and leading zeros pass: 0080 is 80.
std::optional<qint64> wholeNumber(const QString &text, qint64 low, qint64 high)
{
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,9}$"));
    if (!digits.match(text).hasMatch())
        return std::nullopt;
    const qint64 value = text.toLongLong();
    if (value < low || value > high)
        return std::nullopt;
    return value;
}

std::optional<int> millis(const QString &text)
{
    static const QRegularExpression decimal(QStringLiteral("^[0-9]{1,6}(\\.[0-9]{1,3})?$"));
    if (!decimal.match(text).hasMatch())
        return std::nullopt;
    const double seconds = text.toDouble();
    // The upper bound of one day is 86400000 ms, which fits an int.
    if (!(seconds > 0) || seconds > 86400)
        return std::nullopt;
    // Rounded, not truncated: 1.005 * 1000 is slightly below 1005 in a double, and a plain cast
    // would give 1004.
    return int(std::lround(seconds * 1000));
}

} // namespace

// Returns the Options, or a QString with the first problem found. A single-value option given
// twice keeps the last value, while --trusted-proxy adds to its list.
std::variant<Options, QString> parseOptions(const QStringList &arguments)
{
    Options options;
    ServiceConfig &config = options.config;
    ClusterConfig cluster;
    // A flag is needed for the port because 0 is a valid choice, so the stored number cannot tell
    // whether the option was given.
    bool clustered = false, clusterPortGiven = false;
    // Starts at 1 because the first argument is the program name.
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString option = arguments[i];
        // Ends the parse at once, before the rules across options, so help works beside an
        // incomplete set. A problem in an earlier option is still reported first.
        if (option == QLatin1String("--help") || option == QLatin1String("-h")) {
            options.help = true;
            return options;
        }
        // Checked before the value is fetched, so a mistyped last option is reported as unknown,
        // not as lacking a value. An option added here needs a branch below too, or its value
        // would be swallowed silently.
        static const QStringList known{"--listen", "--port", "--tls-cert", "--tls-key", "--capacity", "--per-address",
                                       "--host-keys-file", "--ping-interval", "--idle-limit", "--message-limit",
                                       "--trusted-proxy", "--metrics-port", "--metrics-listen",
                                       "--store", "--store-port", "--cluster-listen", "--cluster-port",
                                       "--cluster-key-file"};
        if (!known.contains(option))
            return QStringLiteral("unknown option '%1'").arg(option);
        if (i + 1 >= arguments.size())
            return QStringLiteral("%1 needs a value").arg(option);
        // The next argument is taken as the value whatever it looks like: in --port --help, the
        // text --help is refused as a port number.
        const QString value = arguments[++i];
        // Gives, for example, --port '70000': not a port number from 0 to 65535. All three parts
        // are filled in at once, so a %1 inside the value stays as typed.
        const auto refuse = [&](const char *what) { return QStringLiteral("%1 '%2': %3").arg(option, value, what); };
        if (option == QLatin1String("--listen")) {
            if (!literalAddress(value, config.address))
                return refuse("not a literal IPv4 or IPv6 address (names such as localhost and brackets are not taken)");
        } else if (option == QLatin1String("--port")) {
            const auto port = wholeNumber(value, 0, 65535);
            if (!port)
                return refuse("not a port number from 0 to 65535");
            config.port = quint16(*port);
        } else if (option == QLatin1String("--tls-cert")) {
            options.certFile = value;
        } else if (option == QLatin1String("--tls-key")) {
            options.keyFile = value;
        } else if (option == QLatin1String("--capacity") || option == QLatin1String("--per-address")) {
            const auto count = wholeNumber(value, 1, 10000000);
            if (!count)
                return refuse("not a whole number from 1 to 10000000");
            (option == QLatin1String("--capacity") ? config.capacity : config.perAddress) = int(*count);
        } else if (option == QLatin1String("--host-keys-file")) {
            options.keysFile = value;
        } else if (option == QLatin1String("--ping-interval") || option == QLatin1String("--idle-limit")
                   || option == QLatin1String("--message-limit")) {
            const auto ms = millis(value);
            if (!ms)
                return refuse("not a number of seconds above 0 and at most 86400");
            (option == QLatin1String("--ping-interval") ? config.pingMillis
             : option == QLatin1String("--idle-limit")  ? config.idleMillis
                                                        : config.messageMillis) = *ms;
        } else if (option == QLatin1String("--trusted-proxy")) {
            // Empty entries are skipped, so a trailing comma does no harm; a value of commas alone
            // leaves nothing and is refused.
            const QStringList entries = value.split(u',', Qt::SkipEmptyParts);
            if (entries.isEmpty())
                return refuse("no address");
            for (const QString &entry : entries) {
                // Names the single entry that failed, not the whole comma-separated value.
                if (!config.trustedProxies.add(entry))
                    return QStringLiteral("--trusted-proxy '%1': not an address or address/bits").arg(entry);
            }
        } else if (option == QLatin1String("--metrics-port")) {
            const auto port = wholeNumber(value, 0, 65535);
            if (!port)
                return refuse("not a port number from 0 to 65535");
            options.metricsPort = int(*port);
        } else if (option == QLatin1String("--metrics-listen")) {
            if (!literalAddress(value, options.metricsAddress))
                return refuse("not a literal IPv4 or IPv6 address");
        } else if (option == QLatin1String("--store")) {
            if (!literalAddress(value, cluster.store))
                return refuse("not a literal IPv4 or IPv6 address");
            clustered = true;
        } else if (option == QLatin1String("--store-port") || option == QLatin1String("--cluster-port")) {
            // The store's port is one to connect to, so it starts at 1; this instance's own
            // cluster port may be 0, meaning any free one.
            const auto port = wholeNumber(value, option == QLatin1String("--store-port") ? 1 : 0, 65535);
            if (!port)
                return refuse(option == QLatin1String("--store-port") ? "not a port number from 1 to 65535"
                                                                       : "not a port number from 0 to 65535");
            (option == QLatin1String("--store-port") ? cluster.storePort : cluster.linkPort) = quint16(*port);
            clusterPortGiven |= option == QLatin1String("--cluster-port");
        } else if (option == QLatin1String("--cluster-listen")) {
            if (!literalAddress(value, cluster.linkAddress))
                return refuse("not a literal IPv4 or IPv6 address");
            // The wildcard addresses pass as literals but name no host that another instance could
            // connect to.
            if (cluster.linkAddress == QHostAddress::AnyIPv4 || cluster.linkAddress == QHostAddress::AnyIPv6)
                return refuse("the other instances are told this address: it must be one they can reach");
        } else if (option == QLatin1String("--cluster-key-file")) {
            options.clusterKeyFile = value;
        }
    }
    // Any one of these three shows that a cluster was meant, so without --store the start is
    // refused instead of running alone.
    const bool clusterOptions = !cluster.linkAddress.isNull() || clusterPortGiven || !options.clusterKeyFile.isEmpty();
    if (clusterOptions && !clustered)
        return QStringLiteral("--cluster-listen, --cluster-port and --cluster-key-file need --store");
    if (clustered) {
        if (cluster.linkAddress.isNull() || !clusterPortGiven)
            return QStringLiteral("--store needs --cluster-listen and --cluster-port");
        // Setting this turns cluster mode on: the caller reads the shared key only when it is
        // present.
        config.cluster = cluster;
    }
    // True when exactly one of the two is given; both or neither pass.
    if (options.certFile.isEmpty() != options.keyFile.isEmpty())
        return QStringLiteral("--tls-cert and --tls-key go together");
    return options;
}

} // namespace quelto::pairing

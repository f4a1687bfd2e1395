#pragma once

#include "pairing-service/service.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>
#include <variant>

namespace quelto::pairing {

extern const char *const kUsage;

// What the command line asks for.
struct Options {
    ServiceConfig config;
    QString certFile, keyFile, keysFile, clusterKeyFile;
    QHostAddress metricsAddress = QHostAddress(QHostAddress::LocalHost);
    int metricsPort = -1;  // none
    bool help = false;
};

// The options of `arguments` (the program's name first), every value checked: a literal IP
// address, a port from 0 to 65535, counts and seconds above zero. The text says what is wrong.
std::variant<Options, QString> parseOptions(const QStringList &arguments);

} // namespace quelto::pairing

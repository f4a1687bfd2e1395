#pragma once

#include <QFile>
#include <QString>
#include <QTemporaryDir>

namespace quelto::testkit {

// A scripted stand-in for quelto-p2p: a Python program that reads its commands and answers
// with fixed events.
class FakeHelper {
public:
    explicit FakeHelper(const QString &body)
    {
        path = dir.filePath("helper");
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write("#!/usr/bin/env python3\nimport sys, json, os\n" + body.toUtf8());
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QTemporaryDir dir;
    QString path;
};

} // namespace quelto::testkit

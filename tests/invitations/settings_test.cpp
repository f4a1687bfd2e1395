/*
 * Checks how the service address is stored and looked up. load prefers a stored file to
 * QUELTO_RELAY_URL, reads the earlier location when the config folder has no file, and gives
 * nothing when no source is set; save writes to the config folder and replaces what is there. The
 * fixture points HOME at a temporary folder and clears the other variables, so a test first
 * prepares files and variables, then calls load or save. The variables belong to the whole
 * process, so these tests must not run in parallel threads.
 */
#include "core/async.h"
#include "core/errors.h"
#include "pairing/pair_invite.h"
#include "pairing/settings.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace quelto;

namespace {

class PairingSettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_savedHome = qgetenv("HOME");
        // Kept apart from the value so that TearDown can tell a variable that was unset from one
        // that was empty.
        m_hadConfig = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
        m_savedConfig = qgetenv("XDG_CONFIG_HOME");
        // Left set to an absolute path, this would send reads and saves outside the temporary
        // HOME.
        qunsetenv("XDG_CONFIG_HOME");
        m_hadRelay = qEnvironmentVariableIsSet("QUELTO_RELAY_URL");
        m_savedRelay = qgetenv("QUELTO_RELAY_URL");
        qputenv("HOME", home.path().toUtf8());
        qunsetenv("QUELTO_RELAY_URL");
    }
    void TearDown() override
    {
        qputenv("HOME", m_savedHome);
        if (m_hadConfig)
            qputenv("XDG_CONFIG_HOME", m_savedConfig);
        else
            qunsetenv("XDG_CONFIG_HOME");
        if (m_hadRelay)
            qputenv("QUELTO_RELAY_URL", m_savedRelay);
        else
            qunsetenv("QUELTO_RELAY_URL");
    }
    QString folder() const { return home.path() + "/.config/quelto-remote"; }
    QString earlierFolder() const { return home.path() + "/Library/Application Support/QueltoRemote"; }
    // WriteOnly empties an existing file, so a second call replaces the first. The file is closed
    // on return, which flushes the bytes before load reads them. A failed ASSERT leaves this
    // helper, not the calling test.
    void writeFile(const QByteArray &bytes, const QString &in = QString())
    {
        const QString where = in.isEmpty() ? folder() : in;
        QDir().mkpath(where);
        QFile file(where + "/service.txt");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    std::optional<QString> load() const
    {
        const auto address = core::runToEnd(PairingSettings::load());
        return address ? std::optional<QString>(serviceAddressText(*address)) : std::nullopt;
    }
    std::string loadFailure() const
    {
        try {
            load();
        } catch (const Error &error) {
            return error.what();
        }
        return "loaded";
    }

    QTemporaryDir home;

private:
    QByteArray m_savedHome;
    QByteArray m_savedConfig;
    bool m_hadConfig = false;
    QByteArray m_savedRelay;
    bool m_hadRelay = false;
};

} // namespace

TEST_F(PairingSettingsTest, FallsBackToTheEnvironmentThenToTheBuiltInDefault)
{
    EXPECT_EQ(PairingSettings::_settingsFile(), std::optional<QString>(folder() + "/service.txt"));
    EXPECT_EQ(load(), std::nullopt) << "no service is built in";
    // An empty variable counts as not set, while the http address further down is an error and not
    // a silent fallback.
    qputenv("QUELTO_RELAY_URL", "");
    EXPECT_EQ(load(), std::nullopt);
    qputenv("QUELTO_RELAY_URL", "https://relay.example/");
    EXPECT_EQ(load(), std::optional<QString>("https://relay.example"));
    qputenv("QUELTO_RELAY_URL", "http://relay.example");
    EXPECT_EQ(loadFailure(), kServiceAddressError.toStdString());
}

TEST_F(PairingSettingsTest, StoredFileWinsAndIsLimited)
{
    // Stays set during the whole test: the failures below show that a bad stored file is reported
    // instead of being skipped for this address.
    qputenv("QUELTO_RELAY_URL", "https://env.example");
    writeFile("https://stored.example/\n");
    EXPECT_EQ(load(), std::optional<QString>("https://stored.example"));

    QByteArray exact = "https://stored.example";
    // 22 characters of address and 1002 spaces make exactly 1024. One more space is refused,
    // although trimming would leave the same address.
    exact += QByteArray(1024 - exact.size(), ' ');
    writeFile(exact);
    EXPECT_EQ(load(), std::optional<QString>("https://stored.example"));
    writeFile(exact + ' ');
    EXPECT_EQ(loadFailure(), "服务配置过长");
    writeFile("\xFF\xFE");
    EXPECT_NE(loadFailure(), "loaded");
}

TEST_F(PairingSettingsTest, SaveThenLoadLeavesNoTemporaryFile)
{
    core::runToEnd(PairingSettings::save(serviceAddress("https://relay.example:8443/")));
    EXPECT_EQ(load(), std::optional<QString>("https://relay.example:8443"));
    QFile file(folder() + "/service.txt");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "https://relay.example:8443") << "no line break is written";
    core::runToEnd(PairingSettings::save(serviceAddress("http://127.0.0.1:9000")));
    EXPECT_EQ(load(), std::optional<QString>("http://127.0.0.1:9000"));
    // Hidden is included so that a temporary file with a leading dot would show up too.
    EXPECT_EQ(QDir(folder()).entryList(QDir::Files | QDir::Hidden), QStringList{"service.txt"});
}

// Settings stored where earlier versions kept them keep working until new ones are saved, which
// go where Linux programs keep settings; XDG_CONFIG_HOME decides that place when it is absolute.
TEST_F(PairingSettingsTest, EarlierSettingsAreReadNewOnesGoToTheConfigFolder)
{
    writeFile("https://earlier.example", earlierFolder());
    EXPECT_EQ(load(), std::optional<QString>("https://earlier.example"));
    core::runToEnd(PairingSettings::save(serviceAddress("https://new.example")));
    EXPECT_TRUE(QFile::exists(folder() + "/service.txt"));
    EXPECT_EQ(load(), std::optional<QString>("https://new.example"));
    QFile earlier(earlierFolder() + "/service.txt");
    ASSERT_TRUE(earlier.open(QIODevice::ReadOnly));
    EXPECT_EQ(earlier.readAll(), "https://earlier.example") << "the earlier file is left as it was";

    qputenv("XDG_CONFIG_HOME", (home.path() + "/elsewhere").toUtf8());
    EXPECT_EQ(PairingSettings::_settingsFile(), std::optional<QString>(home.path() + "/elsewhere/quelto-remote/service.txt"));
    // The file saved to .config a moment ago is not looked at once XDG_CONFIG_HOME points
    // elsewhere; the earlier location still is.
    EXPECT_EQ(load(), std::optional<QString>("https://earlier.example")) << "nothing there yet";
    core::runToEnd(PairingSettings::save(serviceAddress("https://xdg.example")));
    EXPECT_EQ(load(), std::optional<QString>("https://xdg.example"));
    qputenv("XDG_CONFIG_HOME", "relative/path");
    EXPECT_EQ(PairingSettings::_settingsFile(), std::optional<QString>(folder() + "/service.txt"));
}

TEST_F(PairingSettingsTest, FailedSavesPassTheFailureOnAndLeaveNothing)
{
    // The settings file's place is taken by a folder: the rename fails.
    QDir().mkpath(folder() + "/service.txt");
    EXPECT_THROW(core::runToEnd(PairingSettings::save(serviceAddress("https://relay.example"))), FileSystemError);
    // The blocking folder is not listed because the filter asks for files, so an empty list means
    // no temporary file stayed behind.
    EXPECT_EQ(QDir(folder()).entryList(QDir::Files | QDir::Hidden), QStringList{});

    // HOME is a plain file: the folder cannot be made.
    QFile plain(home.path() + "/plain");
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    // A path below a plain file fails for root as well, unlike one blocked by permissions.
    qputenv("HOME", (home.path() + "/plain").toUtf8());
    EXPECT_THROW(core::runToEnd(PairingSettings::save(serviceAddress("https://relay.example"))), FileSystemError);
}

TEST_F(PairingSettingsTest, WithoutHome)
{
    // SetUp has already cleared XDG_CONFIG_HOME, so no settings folder can be worked out: load
    // goes on to the environment, while save has nowhere to write and throws.
    qunsetenv("HOME");
    EXPECT_EQ(PairingSettings::_settingsFile(), std::nullopt);
    qputenv("QUELTO_RELAY_URL", "https://env.example");
    EXPECT_EQ(load(), std::optional<QString>("https://env.example"));
    try {
        core::runToEnd(PairingSettings::save(serviceAddress("https://relay.example")));
        ADD_FAILURE();
    } catch (const FileSystemError &error) {
        EXPECT_STREQ(error.what(), "Missing app settings directory");
        EXPECT_TRUE(error.path().isEmpty());
    }
}

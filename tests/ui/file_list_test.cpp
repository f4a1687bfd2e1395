// The file list as a person uses it: an offer's 接收 takes a click only once it has been in view
// a moment, no row moves under the pointer when another offer arrives, and a thousand offers
// made and withdrawn keep the window responsive (only the rows in view are made).
#include "parts/files/file_transfers.h"
#include "main.h"
#include "protocol/files.h"
#include "support/support.h"
#include "ui/file_list.h"
#include "ui_support.h"

#include <QQmlComponent>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using namespace quelto;
using namespace quelto::testkit;
using namespace std::chrono_literals;

namespace {

class FileListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        prepareInterface();
        window.resize(420, 640);
        list.attach(&files);
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/quelto/qml/FileTransferPanel.qml")));
        ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
        panel.reset(qobject_cast<QQuickItem *>(component.createWithInitialProperties(
            {{QStringLiteral("files"), QVariant::fromValue<QObject *>(&list)}})));
        ASSERT_TRUE(panel);
        panel->setParentItem(window.contentItem());
        panel->setWidth(400);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    void TearDown() override { EXPECT_TRUE(warnings.messages().isEmpty()) << warnings.messages().join('\n').toStdString(); }

    void offer(qint64 id, const QString &name)
    {
        files.received(*FileLine::parse(FileLine::offer(id, 1000, name).encode().chopped(1)));
    }
    // The visible buttons showing `text`, top to bottom.
    QList<QQuickItem *> buttons(const QString &text)
    {
        QList<QQuickItem *> found;
        const std::function<void(QQuickItem *)> visit = [&](QQuickItem *item) {
            if (!item->isVisible())
                return;
            if (item->inherits("QQuickAbstractButton") && item->property("text").toString() == text)
                found.append(item);
            for (QQuickItem *child : item->childItems())
                visit(child);
        };
        visit(window.contentItem());
        std::sort(found.begin(), found.end(), [](QQuickItem *a, QQuickItem *b) {
            return a->mapToScene(QPointF()).y() < b->mapToScene(QPointF()).y();
        });
        return found;
    }
    static QPointF centre(QQuickItem *item) { return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)); }

    QmlWarnings warnings;
    QQuickWindow window;
    QQmlEngine engine;
    QTemporaryDir dir;
    QByteArray written;
    FileTransfers files{dir.filePath("inbox"), [this](const QByteArray &bytes) { written += bytes; }};
    ui::FileTransferList list{QStringLiteral("机主")};
    std::unique_ptr<QQuickItem> panel;
};

} // namespace

TEST_F(FileListTest, AnOffersButtonTakesNoClickMeantForWhatWasThereBefore)
{
    offer(1, QStringLiteral("报告.pdf"));
    ASSERT_TRUE(spinUntil([&] { return buttons(QStringLiteral("接收")).size() == 1; }));
    QQuickItem *report = buttons(QStringLiteral("接收"))[0];
    EXPECT_FALSE(report->isEnabled()) << "an offer that just appeared takes a click at once";
    ASSERT_TRUE(spinUntil([&] { return report->isEnabled(); }, 3000ms));
    const QPointF where = centre(report);

    // Another offer arrives while the pointer rests on 报告.pdf's 接收, and the click comes.
    offer(2, QStringLiteral("setup.sh"));
    ASSERT_TRUE(spinUntil([&] { return buttons(QStringLiteral("接收")).size() == 2; }));
    EXPECT_EQ(centre(report), where) << "the row moved";
    EXPECT_FALSE(buttons(QStringLiteral("接收"))[1]->isEnabled());
    QTest::mouseClick(&window, Qt::LeftButton, Qt::NoModifier, where.toPoint());
    ASSERT_TRUE(spinUntil([&] { return files.transfers()[0].state != FileTransfers::State::asking; }));
    EXPECT_EQ(files.transfers()[0].state, FileTransfers::State::moving);
    EXPECT_EQ(files.transfers()[1].state, FileTransfers::State::asking) << "the click accepted setup.sh";
}

// Offers made and withdrawn by the hundred: the list keeps a row for each, but makes only the
// ones in view.
TEST_F(FileListTest, AThousandRowsMakeOnlyTheRowsInView)
{
    for (qint64 id = 1; id <= FileTransfers::kMaxIncoming; ++id) {
        offer(id, QStringLiteral("file %1.txt").arg(id));
        files.received(*FileLine::parse(FileLine::answer(FileLine::Kind::abort, id).encode().chopped(1)));
    }
    spinUntil([] { return false; }, 200ms);
    EXPECT_EQ(list.count(), FileTransfers::kMaxIncoming);
    int rows = 0;
    const std::function<void(QQuickItem *)> visit = [&](QQuickItem *item) {
        if (item->property("key").isValid() && item->property("incoming").isValid())
            ++rows;
        for (QQuickItem *child : item->childItems())
            visit(child);
    };
    visit(window.contentItem());
    EXPECT_GT(rows, 0);
    EXPECT_LT(rows, 40) << "a live item for every row";
}

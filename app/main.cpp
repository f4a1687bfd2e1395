#include "main.h"

#include "ui/clipboard_reader.h"
#include "ui/copy_control.h"
#include "ui/desktop_notice.h"
#include "ui/desktop_view.h"
#include "ui/join_dialog.h"
#include "ui/service_setup.h"
#include "ui/share_dialog.h"
#include "ui/workbench.h"

#include <QCoreApplication>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickGraphicsConfiguration>
#include <QQuickWindow>
#include <QSurfaceFormat>
#include <QTranslator>

namespace quelto {

void prepareInterface()
{
    static bool prepared = false;
    if (prepared)
        return;
    prepared = true;

    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China));
    const QString translations = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    for (const char *catalogue : {"qtbase_zh_CN", "qtdeclarative_zh_CN"}) {
        auto *translator = new QTranslator(QCoreApplication::instance());
        if (translator->load(QString::fromLatin1(catalogue), translations))
            QCoreApplication::installTranslator(translator);
        else
            delete translator;
    }

    QFontDatabase::addApplicationFont(QStringLiteral(":/quelto/fonts/MaterialIcons-Regular.ttf"));
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        QFont font = QGuiApplication::font();
        font.setFamilies({QStringLiteral("PingFang SC"), QStringLiteral("Microsoft YaHei"), QStringLiteral("Noto Sans CJK SC")});
        QGuiApplication::setFont(font);
    }
    QQuickStyle::setStyle(QStringLiteral("Material"));

    const char *uri = "Quelto";
    qmlRegisterType<ui::DesktopView>(uri, 1, 0, "DesktopView");
    qmlRegisterType<ui::CopyInvitationCode>(uri, 1, 0, "CopyInvitationCodeModel");
    qmlRegisterType<ui::ClipboardReader>(uri, 1, 0, "ClipboardReader");
    qmlRegisterType<ui::DesktopNotice>(uri, 1, 0, "DesktopNotice");
    qmlRegisterType<ui::TrayHost>(uri, 1, 0, "TrayHost");
    const QString byWorkbench = QStringLiteral("made by the workbench");
    qmlRegisterUncreatableType<ui::Workbench>(uri, 1, 0, "WorkbenchModel", byWorkbench);
    qmlRegisterUncreatableType<ui::ShareDialog>(uri, 1, 0, "ShareDialogModel", byWorkbench);
    qmlRegisterUncreatableType<ui::JoinDialog>(uri, 1, 0, "JoinDialogModel", byWorkbench);
    qmlRegisterUncreatableType<ui::ServiceSetup>(uri, 1, 0, "ServiceSetupModel", byWorkbench);
    qmlRegisterUncreatableType<ui::FrameFeed>(uri, 1, 0, "FrameFeed", byWorkbench);
    qmlRegisterUncreatableType<ui::Toaster>(uri, 1, 0, "Toaster", byWorkbench);
}

QQuickItem *showApp(QQmlEngine *engine, QQuickItem *area, ui::Workbench *workbench, ui::Toaster *toaster)
{
    engine->setUiLanguage(QStringLiteral("zh_CN"));
    engine->rootContext()->setContextProperty(QStringLiteral("toaster"), toaster);
    QQmlComponent component(engine, QUrl(QStringLiteral("qrc:/quelto/qml/QueltoApp.qml")));
    if (!component.isReady())
        qFatal("QueltoApp could not be loaded: %s", qPrintable(component.errorString()));
    QObject *root = component.createWithInitialProperties(
        {{QStringLiteral("workbench"), QVariant::fromValue<QObject *>(workbench)},
         {QStringLiteral("toaster"), QVariant::fromValue<QObject *>(toaster)}});
    auto *item = qobject_cast<QQuickItem *>(root);
    if (!item)
        qFatal("QueltoApp could not be created: %s", qPrintable(component.errorString()));
    item->setParent(area);
    item->setParentItem(area);
    item->setSize(area->size());
    QObject::connect(area, &QQuickItem::widthChanged, item, [item, area] { item->setWidth(area->width()); });
    QObject::connect(area, &QQuickItem::heightChanged, item, [item, area] { item->setHeight(area->height()); });
    return item;
}

void prepareWindow(QQuickWindow *window)
{
    QQuickGraphicsConfiguration configuration = window->graphicsConfiguration();
    configuration.setDepthBufferFor2D(false);
    window->setGraphicsConfiguration(configuration);
    QSurfaceFormat format = window->requestedFormat();
    format.setDepthBufferSize(0);
    format.setStencilBufferSize(0);
    window->setFormat(format);
}

QObject *appMain(QQmlEngine *engine, QQuickWindow *window, engine::Messenger *messenger)
{
    prepareWindow(window);
    prepareInterface();
    auto *workbench = new ui::Workbench(ui::defaultServices(messenger), QString(), window);
    auto *toaster = new ui::Toaster(window);
    // An application window keeps its own content area below its menu bar.
    QQuickItem *area = window->property("contentItem").value<QQuickItem *>();
    return showApp(engine, area ? area : window->contentItem(), workbench, toaster);
}

} // namespace quelto

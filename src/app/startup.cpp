#include "app/startup.h"

#include "app/tavoapp.h"
#include "app/tavoappstate.h"
#include "app/windowshell.h"
#include "data/store.h"
#include "state/appstate.h"
#include "theme/theme.h"

#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QLocale>
#include <QApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickView>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>

// The QML modules are static: each one's plugin is imported here, in a file that every
// user of the root view links.
Q_IMPORT_QML_PLUGIN(Tavo_CorePlugin)
Q_IMPORT_QML_PLUGIN(Tavo_LoginPlugin)
Q_IMPORT_QML_PLUGIN(Tavo_ContactsPlugin)
Q_IMPORT_QML_PLUGIN(Tavo_ChatPlugin)
Q_IMPORT_QML_PLUGIN(Tavo_IncomingPlugin)
Q_IMPORT_QML_PLUGIN(Tavo_CallPlugin)

namespace tavo {
namespace {

void warn(const char *part, const QString &error)
{
    std::fprintf(stderr, "Tavo: %s could not be set up (%s); the program may not work as expected.\n", part,
                 qPrintable(error));
}

// The program's one window; run() tears it down once the event loop has ended.
QPointer<QQuickView> &mainView()
{
    static QPointer<QQuickView> view;
    return view;
}

// Without a secret store the token falls back to the preferences file: say so once.
QCoro::Task<> reportSecretStore()
{
    if (const auto reason = co_await Store::probeSecretStore(StoreOptions::defaults()))
        warn("the secret store", *reason + QStringLiteral("; the sign-in is kept in the preferences file instead"));
}

} // namespace

void checkPlatform()
{
    // Standard folders: the per-user application-data folder must exist and be writable.
    const QString dataDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (dataDir.isEmpty()) {
        warn("the application-data folder", QStringLiteral("no such standard folder"));
    } else if (!QDir().mkpath(dataDir) || !QFileInfo(dataDir).isWritable()) {
        warn("the application-data folder", QStringLiteral("%1 is not writable").arg(dataDir));
    }
}

void setUpQml(QQmlEngine &engine)
{
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
}

QCoro::Task<> start()
{
    // Asks the secret store in the background; start-up does not wait for the answer.
    reportSecretStore();
    co_await Store::init();

    const TavoTheme theme = tavoTheme();
    QFont font = QGuiApplication::font();
    font.setFamilies(theme.fontFamilies);
    QGuiApplication::setFont(font);

    // The window and everything in it live as long as the program.
    auto *view = new QQuickView();
    mainView() = view;
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    setUpQml(*view->engine());
    QObject::connect(view->engine(), &QQmlEngine::quit, qApp, &QCoreApplication::quit);

    auto *shell = new WindowShell(view, view);
    shell->prepare();
    shell->setPreventClose(true);

    // Owned by the window, so that the screens are gone before the state they read.
    auto *state = new AppState(view);
    state->boot();

    auto *app = new TavoApp(state, view);
    auto *rootState = new TavoAppState(shell, state, view);
    rootState->initState();
    view->setInitialProperties({{QStringLiteral("app"), QVariant::fromValue(app)}});
    view->setSource(QUrl(QStringLiteral("qrc:/qt/qml/Tavo/App/Main.qml")));
}

} // namespace tavo

namespace tavo {

int run(char *argv0, const std::function<void()> &started)
{
    // Standard folders follow these names: <app data>/Tavo/Tavo.
    QCoreApplication::setOrganizationName(QStringLiteral("Tavo"));
    QCoreApplication::setApplicationName(QStringLiteral("Tavo"));
    checkPlatform();

    // The program takes no command line: the toolkit sees only the program name.
    int toolkitArgc = 1;
    char *toolkitArgv[] = {argv0, nullptr};
    QApplication app(toolkitArgc, toolkitArgv);
    // US English only, no translations: the toolkit's own texts stay English, the
    // program's own are its French literals.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QQuickStyle::setStyle(QStringLiteral("Material"));

    start();
    if (started) started();
    const int status = app.exec();
    // Screens first, then the state they read: nothing is left to react to a state
    // that is going away.
    delete mainView().data();
    return status;
}

} // namespace tavo

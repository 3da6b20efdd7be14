#include "app/startup.h"

#include <QApplication>
#include <QQuickStyle>

int main(int, char *argv[])
{
    // Standard folders follow these names: <app data>/Tavo/Tavo.
    QApplication::setOrganizationName(QStringLiteral("Tavo"));
    QApplication::setApplicationName(QStringLiteral("Tavo"));
    tavo::checkPlatform();

    // The program takes no command line: the toolkit sees only the program name.
    int toolkitArgc = 1;
    QApplication app(toolkitArgc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));

    tavo::start();
    return app.exec();
}

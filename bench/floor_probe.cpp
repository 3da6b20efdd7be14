// The floor: an empty Qt Quick window of the same size and style, nothing else.
#include "firstframe.h"

#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickView>

int main(int, char *argv[])
{
    int argc = 1;
    char *args[] = {argv[0], nullptr};
    QGuiApplication app(argc, args);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QQuickView view;
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setTitle(QStringLiteral("floor"));
    view.resize(1100, 720);
    view.setSource(QUrl(QStringLiteral("qrc:/floor/Floor.qml")));
    view.show();
    tavo::bench::reportFirstFrame(&view);
    return app.exec();
}

// One main for every test program: a QApplication (screens need a GUI application,
// the tray needs widgets), then GoogleTest.
#include <QApplication>
#include <QQuickStyle>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Tavo"));
    QApplication::setApplicationName(QStringLiteral("TavoTests"));
    QApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    return RUN_ALL_TESTS();
}

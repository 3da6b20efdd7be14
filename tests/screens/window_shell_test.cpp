// The main window's start-up settings and close-to-hide, under a real window manager.

#include "screenhelpers.h"

#include "app/windowshell.h"

#include <QCursor>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>

#include <gtest/gtest.h>

namespace tavo::test {
namespace {

TEST(WindowShellCentring, CentresInTheAreaEvenWhenItIsOffsetOrOddSized)
{
    const struct {
        QRect area;
        QPoint topLeft;
    } cases[] = {
        {QRect(0, 0, 1600, 1000), QPoint(250, 140)},
        {QRect(0, 32, 1600, 968), QPoint(250, 156)},     // a panel at the top
        {QRect(1920, 0, 1280, 1024), QPoint(2010, 152)}, // a second display on the right
        {QRect(0, 0, 1101, 721), QPoint(0, 0)},          // odd sizes round towards the origin
        {QRect(-1280, 100, 1280, 800), QPoint(-1190, 140)},
        {QRect(0, 0, 800, 600), QPoint(-150, -60)},      // smaller than the window
    };
    for (const auto &c : cases) {
        const QRect r = WindowShell::centredIn(c.area, WindowShell::kSize);
        EXPECT_EQ(r.size(), QSize(1100, 720));
        EXPECT_EQ(r.topLeft(), c.topLeft) << c.area.x() << "," << c.area.y() << " " << c.area.width() << "x"
                                          << c.area.height();
    }
}

class WindowShellTest : public ::testing::Test {
protected:
    // An empty scene is enough: the settings are the window's.
    void SetUp() override { shell = std::make_unique<WindowShell>(&view); }

    // The window manager applies the settings asynchronously; Qt's geometry is the
    // client area.
    bool settledAt(const QRect &want)
    {
        return waitUntil([&] { return view.isExposed() && view.geometry() == want; });
    }

    QRect expected() const
    {
        QScreen *s = QGuiApplication::screenAt(QCursor::pos());
        if (!s) s = QGuiApplication::primaryScreen();
        QRect area = s->availableGeometry();
        if (area.isEmpty()) area = s->geometry();
        return WindowShell::centredIn(area, WindowShell::kSize);
    }

    QQuickView view;
    std::unique_ptr<WindowShell> shell;
};

TEST_F(WindowShellTest, OpensNormalSizedCentredAndTitledWhateverStateItWasIn)
{
    const struct {
        const char *name;
        Qt::WindowStates before;
    } cases[] = {
        {"normal", Qt::WindowNoState},
        {"maximised", Qt::WindowMaximized},
        {"minimised", Qt::WindowMinimized},
        {"full screen", Qt::WindowFullScreen},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The window was shown in that state before the settings are applied.
        view.setGeometry(10, 10, 400, 300);
        view.setWindowStates(c.before);
        view.show();
        if (c.before != Qt::WindowMinimized) ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        else spin(std::chrono::milliseconds(300));

        QCursor::setPos(QGuiApplication::primaryScreen()->geometry().center());
        shell->prepare();
        EXPECT_TRUE(settledAt(expected())) << "at " << view.x() << "," << view.y() << " " << view.width() << "x"
                                           << view.height();
        EXPECT_EQ(view.windowStates(), Qt::WindowNoState);
        EXPECT_EQ(view.size(), QSize(1100, 720));
        EXPECT_EQ(view.title(), QStringLiteral("Tavo Quendra"));
        EXPECT_TRUE(view.isVisible());
        EXPECT_TRUE(QTest::qWaitForWindowActive(&view)) << "the window gets the keyboard focus";
        view.hide();
        ASSERT_TRUE(waitUntil([&] { return !view.isExposed(); }));
    }
}

TEST_F(WindowShellTest, ACloseRequestHidesTheWindowOnlyWhilePreventCloseIsSet)
{
    shell->prepare();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    shell->setPreventClose(true);
    bool destroyedOrClosed = false;
    QObject::connect(&view, &QWindow::visibleChanged, [&](bool v) { destroyedOrClosed |= !v; });

    // A close request from the window manager, as the title bar's close button sends it.
    const QString id = QString::number(view.winId());
    ASSERT_EQ(QProcess::execute(QStringLiteral("wmctrl"), {QStringLiteral("-i"), QStringLiteral("-c"), id}), 0);
    ASSERT_TRUE(waitUntil([&] { return !view.isVisible(); })) << "a close request must hide the window";
    EXPECT_NE(view.handle(), nullptr) << "the window is hidden, not destroyed";

    // It comes back as it was.
    shell->surface();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    EXPECT_EQ(view.size(), QSize(1100, 720));

    // Close requests from inside the program take the same path.
    view.close();
    ASSERT_TRUE(waitUntil([&] { return !view.isVisible(); }));
    EXPECT_NE(view.handle(), nullptr);

    // Without the flag a close request closes.
    shell->surface();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    shell->setPreventClose(false);
    EXPECT_TRUE(view.close());
    EXPECT_FALSE(view.isVisible());
}

} // namespace
} // namespace tavo::test

// The contacts screen with 50,000 contacts: how long it takes to build, what a poll that
// changes 1 % of the rows costs the UI thread, and the frame times while the list
// scrolls from top to bottom. Prints figures; the goal is no frame over 16 ms.
//
//   contacts_bench [contacts=50000] [scroll step in px per frame=600]

#include "app/startup.h"
#include "data/models.h"
#include "state/appstate.h"
#include "theme/theme.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFont>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>
#include <QRandomGenerator>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

namespace tavo {

// The bench fills the state as a poll tick would, without a server in between.
class AppStateTestAccess {
public:
    static void signIn(AppState &s, QList<Contact> contacts)
    {
        s._booting = false;
        s._me = Me{};
        s._contacts = std::move(contacts);
        s.notify();
    }
    static void poll(AppState &s, QList<Contact> contacts)
    {
        s._contacts = std::move(contacts);
        s.notify();
    }
};

} // namespace tavo

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

const char *const kStates[] = {"available", "in_meeting", "busy", "dnd", "away", "offline"};

QList<tavo::Contact> directory(int n)
{
    QList<tavo::Contact> list;
    list.reserve(n);
    for (int i = 0; i < n; ++i) {
        tavo::Contact c;
        c.id = i + 1;
        c.name = QStringLiteral("Contact numéro %1").arg(i + 1);
        c.email = QStringLiteral("contact%1@example.org").arg(i + 1);
        c.initials = QStringLiteral("C%1").arg(i % 10);
        c.state = QString::fromLatin1(kStates[i % 6]);
        c.label = QStringLiteral("Statut %1").arg(c.state);
        c.unread = i % 7 == 0 ? i % 100 : 0;
        list.append(c);
    }
    return list;
}

bool spinUntil(const std::function<bool()> &done, std::chrono::milliseconds limit = std::chrono::minutes(10))
{
    QDeadlineTimer deadline(limit);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

// Per-frame work: from the UI thread's animation step (where the scroll moves) to the
// end of rendering, so the wait for the display's refresh is not counted.
class FrameClock {
public:
    explicit FrameClock(QQuickWindow *window)
    {
        QObject::connect(window, &QQuickWindow::afterAnimating, window, [this] {
            _begin.store(Clock::now().time_since_epoch().count());
            if (onFrame) onFrame();
        }, Qt::DirectConnection);
        QObject::connect(window, &QQuickWindow::afterRendering, window, [this] {
            // A frame the render thread draws on its own (no UI-thread step) is not one of ours.
            const auto begin = _begin.exchange(0);
            if (begin == 0) return;
            const auto end = Clock::now().time_since_epoch().count();
            std::lock_guard lock(_mutex);
            _frames.push_back(ms(Clock::duration(end - begin)));
        }, Qt::DirectConnection);
        QObject::connect(window, &QQuickWindow::frameSwapped, window, [this] {
            ++_swapped;
        }, Qt::DirectConnection);
    }
    std::vector<double> take()
    {
        std::lock_guard lock(_mutex);
        return std::exchange(_frames, {});
    }
    int swapped() const { return _swapped.load(); }

    std::function<void()> onFrame;

private:
    std::atomic<Clock::rep> _begin{0};
    std::atomic<int> _swapped{0};
    std::mutex _mutex;
    std::vector<double> _frames;
};

double percentile(std::vector<double> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p / 100.0 * double(v.size() - 1) + 0.5))];
}

} // namespace

int main(int argc, char *argv[])
{
    const int count = argc > 1 ? std::max(1, atoi(argv[1])) : 50000;
    const int step = argc > 2 ? std::max(1, atoi(argv[2])) : 600;

    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QFont font = QGuiApplication::font();
    font.setFamilies(tavo::tavoTheme().fontFamilies);
    QGuiApplication::setFont(font);

    tavo::AppState state;
    tavo::AppStateTestAccess::signIn(state, directory(count));

    QQuickView view;
    tavo::setUpQml(*view.engine());
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.resize(1100, 720);
    FrameClock frames(&view);
    view.show();
    spinUntil([&] { return frames.swapped() > 0; });
    frames.take();

    // 1. Build the screen over the full directory, up to its first frame on screen.
    const int before = frames.swapped();
    const auto buildStart = Clock::now();
    view.setInitialProperties({{QStringLiteral("appState"), QVariant::fromValue(&state)}});
    view.setSource(QUrl(QStringLiteral("qrc:/qt/qml/Tavo/Contacts/ContactsScreen.qml")));
    const auto built = Clock::now();
    if (view.status() != QQuickView::Ready) {
        for (const auto &e : view.errors()) std::fprintf(stderr, "%s\n", qPrintable(e.toString()));
        return 1;
    }
    spinUntil([&] { return frames.swapped() > before; });
    const auto shown = Clock::now();
    std::printf("contacts=%d\n", count);
    std::printf("build_screen_ms=%.1f first_frame_ms=%.1f\n", ms(built - buildStart), ms(shown - buildStart));

    auto *list = view.rootObject()->property("list").value<QQuickItem *>();
    if (!list || list->property("count").toInt() != count) {
        std::fprintf(stderr, "the list does not hold %d rows\n", count);
        return 1;
    }
    spinUntil([&] { return true; }, std::chrono::milliseconds(300));
    frames.take();

    // 2. Polls that change presence and unread of 1 % of the contacts, the list scrolled
    // to the middle.
    QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, count / 2), Q_ARG(int, 0));
    spinUntil([&] { return true; }, std::chrono::milliseconds(200));
    frames.take();
    QRandomGenerator random(42);
    std::vector<double> updates, pollFrames, totals;
    for (int round = 0; round < 10; ++round) {
        QList<tavo::Contact> next = state.contacts();
        for (int k = 0; k < count / 100; ++k) {
            // Always a few on screen, the others anywhere.
            const int i = k < 5 ? count / 2 + k : int(random.bounded(count));
            tavo::Contact &c = next[i];
            c.state = QString::fromLatin1(kStates[random.bounded(6)]);
            c.unread = random.bounded(2000);
        }
        const int swapped = frames.swapped();
        const auto t0 = Clock::now();
        tavo::AppStateTestAccess::poll(state, std::move(next));
        const auto t1 = Clock::now();
        spinUntil([&] { return frames.swapped() > swapped; });
        const auto t2 = Clock::now();
        const std::vector<double> f = frames.take();
        updates.push_back(ms(t1 - t0));
        pollFrames.push_back(f.empty() ? 0 : *std::max_element(f.begin(), f.end()));
        totals.push_back(ms(t2 - t0));
        spinUntil([&] { return true; }, std::chrono::milliseconds(50));
        frames.take();
    }
    std::printf("poll_1pct: model_update_ms median=%.2f max=%.2f; frame_ms median=%.2f max=%.2f; "
                "update_to_frame_on_screen_ms median=%.2f max=%.2f\n",
                percentile(updates, 50), percentile(updates, 100), percentile(pollFrames, 50), percentile(pollFrames, 100),
                percentile(totals, 50), percentile(totals, 100));

    // 3. Scroll from top to bottom, `step` pixels each frame.
    list->setProperty("contentY", list->property("originY").toReal());
    spinUntil([&] { return true; }, std::chrono::milliseconds(200));
    frames.take();
    bool done = false;
    int moves = 0;
    frames.onFrame = [&] {
        const qreal end = list->property("originY").toReal() + list->property("contentHeight").toReal() - list->height();
        const qreal y = list->property("contentY").toReal();
        if (y >= end) {
            done = true;
            return;
        }
        list->setProperty("contentY", std::min(end, y + step));
        ++moves;
    };
    const auto scrollStart = Clock::now();
    view.update();
    spinUntil([&] { return done; });
    frames.onFrame = nullptr;
    const auto scrollEnd = Clock::now();
    spinUntil([&] { return true; }, std::chrono::milliseconds(100));
    const std::vector<double> f = frames.take();
    const auto over = std::count_if(f.begin(), f.end(), [](double v) { return v > 16.0; });
    std::printf("scroll: step_px=%d frames=%zu moves=%d seconds=%.1f frame_ms median=%.2f p99=%.2f max=%.2f over_16ms=%lld\n",
                step, f.size(), moves, ms(scrollEnd - scrollStart) / 1000, percentile(f, 50), percentile(f, 99),
                percentile(f, 100), static_cast<long long>(over));
    return 0;
}

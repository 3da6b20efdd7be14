// The UI-thread work of one successful poll tick, without the network: the reply bytes
// of a directory or a conversation are decoded, parsed, read into records, stored in a
// real AppState and notified to an observer. Prints the median of several runs per
// stage, and the memory that the largest directory keeps once stored.
#include "data/api.h"
#include "data/charset.h"
#include "state/appstate.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThreadPool>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <unistd.h>
#include <vector>

namespace tavo {
// Stores a freshly read list the way a tick does, then notifies.
class AppStateTestAccess {
public:
    static void storeContacts(AppState &s, QList<Contact> list)
    {
        s._storeContacts(std::move(list));
        s.notify();
    }
    static void storeMessages(AppState &s, QList<Msg> list)
    {
        s._storeMessages(std::move(list));
        s.notify();
    }
};
} // namespace tavo

namespace {

using namespace tavo;

constexpr int kRuns = 9;

const char *const kFirst[] = {"Zoé", "Marc", "Léa", "Hugo", "Anaïs", "Jules", "Chloé", "Louis"};
const char *const kLast[] = {"Martin", "Bernard", "Dubois", "Lefèvre", "Moreau", "Girard", "Roux", "Fournier"};
const char *const kStates[] = {"available", "in_meeting", "busy", "dnd", "away", "offline"};
const char *const kLabels[] = {"Comptabilité", "Direction générale", "Support client", "Ingénierie", "Ventes"};

QByteArray contactsReply(int count)
{
    std::string out = R"({"contacts":[)";
    out.reserve(size_t(count) * 190);
    char buf[512];
    for (int i = 0; i < count; ++i) {
        const char *first = kFirst[i % 8];
        const char *last = kLast[(i / 8) % 8];
        std::snprintf(buf, sizeof buf,
                      R"(%s{"id":%d,"name":"%s %s %d","email":"%s.%s.%d@exemple.fr","initials":"%.1s%.1s","state":"%s","label":"%s","unread":%d,"avatar":null})",
                      i ? "," : "", 1000 + i, first, last, i, first, last, i, first, last, kStates[i % 6],
                      kLabels[i % 5], (i % 7 == 0) ? i % 13 : 0);
        out += buf;
    }
    out += "]}";
    return QByteArray::fromStdString(out);
}

QByteArray messagesReply(int count)
{
    std::string out = R"({"messages":[)";
    char buf[512];
    for (int i = 0; i < count; ++i) {
        std::snprintf(buf, sizeof buf,
                      R"(%s{"id":%d,"mine":%s,"type":"%s","body":"Message numéro %d : on se retrouve à 14 h pour la réunion ?","at":"%02d:%02d","ts":%lld})",
                      i ? "," : "", 50000 + i, i % 3 ? "false" : "true", i % 50 ? "text" : "system", i, (i / 60) % 24,
                      i % 60, 1700000000LL + i * 37);
        out += buf;
    }
    out += "]}";
    return QByteArray::fromStdString(out);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double msSince(const QElapsedTimer &t) { return double(t.nsecsElapsed()) / 1e6; }

struct Stages {
    std::vector<double> decode, utf8, parse, readReply, records, store, dropJson, total;
};

// One tick's work, timed stage by stage, then as the tick runs it (one pass, no splits).
template <typename Record>
void run(const char *what, const QByteArray &bytes, AppState &state,
         QList<Record> (*read)(const std::optional<Json> &), void (*store)(AppState &, QList<Record>))
{
    const std::optional<QByteArray> contentType = QByteArray("application/json; charset=utf-8");
    Stages s;
    for (int i = 0; i < kRuns; ++i) {
        // The pieces of Api::_readReply, to see where its time goes.
        QElapsedTimer t;
        t.start();
        const QString text = decodeBody(bytes, contentType);
        s.decode.push_back(msSince(t));
        t.restart();
        const std::string utf8 = text.toStdString();
        s.utf8.push_back(msSince(t));
        t.restart();
        Json parsed = Json::parse(utf8, nullptr, false);
        s.parse.push_back(msSince(t));
        if (parsed.is_discarded()) std::abort();

        // What a tick runs.
        t.restart();
        std::optional<Json> reply = Api::_readReply(200, bytes, contentType);
        s.readReply.push_back(msSince(t));
        t.restart();
        QList<Record> list = read(reply);
        s.records.push_back(msSince(t));
        t.restart();
        store(state, std::move(list));
        s.store.push_back(msSince(t));
        t.restart();
        reply.reset(); // the tick drops its JSON when it moves on
        s.dropJson.push_back(msSince(t));

        t.restart();
        store(state, read(Api::_readReply(200, bytes, contentType)));
        s.total.push_back(msSince(t));
    }
    // The endpoints read the reply on a worker; the UI thread only stores and notifies.
    std::printf("%-16s %5.1f MB | worker: read %7.2f ms (decode %5.2f, to UTF-8 %5.2f, parse %6.2f, records %6.2f, "
                "drop JSON %5.2f) | UI thread: store+notify %5.2f ms\n",
                what, double(bytes.size()) / 1e6, median(s.total) - median(s.store), median(s.decode), median(s.utf8),
                median(s.parse), median(s.records), median(s.dropJson), median(s.store));
}

long rssKiB()
{
    long pages = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double heapMiB()
{
    const struct mallinfo2 m = mallinfo2();
    return double(m.uordblks + m.hblkhd) / (1024.0 * 1024.0);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    AppState state;
    // An observer that reads what it is told about, as the screens do.
    qsizetype seen = 0;
    QObject::connect(&state, &AppState::changed, &state, [&] { seen += state.contacts().size() + state.messages().size(); });

    std::printf("median of %d runs, one successful tick's work\n", kRuns);
    for (const int n : {1000, 10000, 50000}) {
        const QByteArray bytes = contactsReply(n);
        run<Contact>(qPrintable(QStringLiteral("%1 contacts").arg(n)), bytes, state, &Api::_readContacts,
                     &AppStateTestAccess::storeContacts);
    }
    run<Msg>("2000 messages", messagesReply(2000), state, &Api::_readMessages, &AppStateTestAccess::storeMessages);

    // Memory held by a stored directory of 50,000 contacts.
    AppStateTestAccess::storeContacts(state, {});
    AppStateTestAccess::storeMessages(state, {});
    // Replaced lists are freed on a worker: let it finish before taking the baseline.
    QThreadPool::globalInstance()->waitForDone();
    malloc_trim(0);
    const long rss0 = rssKiB();
    const double heap0 = heapMiB();
    {
        const QByteArray bytes = contactsReply(50000);
        AppStateTestAccess::storeContacts(state, Api::_readContacts(Api::_readReply(200, bytes, QByteArray("application/json"))));
    }
    malloc_trim(0);
    std::printf("50000 contacts held: heap %.1f MiB, RSS %+.1f MiB\n", heapMiB() - heap0,
                double(rssKiB() - rss0) / 1024.0);
    return seen > 0 ? 0 : 1;
}

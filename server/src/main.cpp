// tavo-server: the reference organisation server.
//   tavo-server serve [--config F] [--listen A] [--port N] [--cert F] [--key F] [--db F] ...
//   tavo-server add-user --db F --email E --name N [--password P] [--admin]
//   tavo-server seed-demo --db F
#include "httpserver.h"
#include "service.h"
#include "settings.h"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

using namespace tavo::server;

namespace {

// Printed to stderr when no command is given or the command is unknown, and to stdout for help.
const char *const kUsage =
    "Utilisation :\n"
    "  tavo-server serve [--config FICHIER] [--listen ADRESSE] [--port N] [--cert FICHIER] [--key FICHIER]\n"
    "                    [--db FICHIER] [--livekit-url URL] [--livekit-key CLE] [--livekit-secret SECRET]\n"
    "                    [--call-timeout SECONDES] [--e2ee on|off] [--log-requests on|off]\n"
    "  tavo-server add-user --db FICHIER --email ADRESSE --name NOM [--password MOT_DE_PASSE] [--admin]\n"
    "                    (sans --password, le mot de passe est lu sur l'entrée standard)\n"
    "  tavo-server seed-demo --db FICHIER\n";

// Loads the flags, checks the settings that serving needs, then serves until SIGINT or SIGTERM
// arrives or serving stops by itself.
int serve(const std::vector<std::string> &args)
{
    Settings settings;
    settings.loadFlags(args);
    settings.checkForServing();

    // Signals are taken by one thread that stops the server; the workers never see them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // The mask is set before HttpServer and the waiter thread exist. Every thread started
    // afterwards inherits it, so only the waiter's sigwait ever takes these signals.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A write to a socket the peer has closed then fails with an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    HttpServer server(settings);
    const int port = server.bind();
    // bind() returns -1 when the address or port cannot be taken.
    if (port < 0) {
        std::fprintf(stderr, "tavo-server : impossible d'écouter sur %s:%d\n", settings.listen.c_str(), settings.port);
        return 1;
    }
    std::thread waiter([&server, signals] {
        int received = 0;
        // Which of the two signals arrived makes no difference: either one stops the server.
        sigwait(&signals, &received);
        server.stop();
    });
    std::printf("tavo-server : à l'écoute sur https://%s:%d/api/v1 (chiffrement des appels %s)\n",
                settings.listen.c_str(), port, settings.e2ee ? "activé" : "désactivé");
    std::fflush(stdout);
    const bool ok = server.run();
    // Wake the waiter if serving ended on its own.
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    return ok ? 0 : 1;
}

// Options of the admin commands: --name value pairs and bare switches.
struct Options {
    std::string db, email, name, password;
    bool admin = false, hasPassword = false;
};

// With userFields false (seed-demo), only --db is accepted. Every option except --admin takes the
// next argument as its value, so "--db x --admin" sets db and admin. An unknown option or a
// missing value throws SettingsError.
Options parseAdmin(const std::vector<std::string> &args, bool userFields)
{
    Options o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (userFields && a == "--admin") {
            o.admin = true;
            continue;
        }
        std::string *target = a == "--db"                     ? &o.db
                              : userFields && a == "--email"    ? &o.email
                              : userFields && a == "--name"     ? &o.name
                              : userFields && a == "--password" ? &o.password
                                                                : nullptr;
        if (!target) throw SettingsError("option inconnue : " + a);
        if (i + 1 >= args.size()) throw SettingsError(a + " attend une valeur");
        *target = args[++i];
        // Tracked apart from the value, so --password "" counts as given and is then refused by
        // Service::addUser as too short.
        if (a == "--password") o.hasPassword = true;
    }
    if (o.db.empty()) throw SettingsError("--db est obligatoire");
    if (userFields && (o.email.empty() || o.name.empty())) throw SettingsError("--email et --name sont obligatoires");
    return o;
}

int addUser(const std::vector<std::string> &args)
{
    Options o = parseAdmin(args, true);
    // Only the first line of standard input is read, without its line ending.
    if (!o.hasPassword && !std::getline(std::cin, o.password))
        throw SettingsError("aucun mot de passe sur l'entrée standard");
    Settings settings;
    settings.database = o.db;
    // Only the database setting is filled in. Constructing the Service opens the database, and
    // creates it on a fresh file.
    Service service(settings);
    const auto id = service.addUser(o.email, o.name, o.password, o.admin);
    std::printf("Membre %lld ajouté : %s\n", static_cast<long long>(id), o.email.c_str());
    return 0;
}

int seedDemo(const std::vector<std::string> &args)
{
    const Options o = parseAdmin(args, false);
    Settings settings;
    settings.database = o.db;
    Service service(settings);
    const auto people = service.seedDemo();
    // Printed on purpose: these are throw-away demo accounts.
    std::printf("Organisation de démonstration créée. Comptes (adresse e-mail / mot de passe) :\n");
    for (const auto &p : people) std::printf("  %-34s %s   (%s)\n", p.email.c_str(), p.password.c_str(), p.name.c_str());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    // Exit status is 2 for usage and settings errors and 1 for admin errors and other failures.
    // serve also returns 1 when binding or serving fails.
    try {
        if (command == "serve") return serve(args);
        if (command == "add-user") return addUser(args);
        if (command == "seed-demo") return seedDemo(args);
        if (command == "--help" || command == "-h" || command == "help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        std::fprintf(stderr, "tavo-server : commande inconnue « %s »\n%s", command.c_str(), kUsage);
        return 2;
    } catch (const SettingsError &e) {
        std::fprintf(stderr, "tavo-server : %s\n", e.what());
        return 2;
    } catch (const AdminError &e) {
        std::fprintf(stderr, "tavo-server : %s\n", e.what());
        return 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tavo-server : %s\n", e.what());
        return 1;
    }
}

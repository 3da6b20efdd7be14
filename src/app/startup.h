#pragma once

#include <QCoro/QCoroTask>

#include <functional>

class QQmlEngine;

namespace tavo {

// Checks what this platform must offer at start (the data folder, the secret store),
// printing one line per failure; start-up goes on whatever it finds.
void checkPlatform();

// Makes the program's QML modules and style available to an engine.
void setUpQml(QQmlEngine &engine);

// The start-up sequence after the toolkit is initialised: store, window, state, boot,
// root view. Returns once the root view is attached; the program then runs on events.
QCoro::Task<> start();

// The whole program: platform check, toolkit, start-up sequence, event loop.
// `started` runs right after the start-up sequence has returned (benchmarks hook in).
int run(char *argv0, const std::function<void()> &started = {});

} // namespace tavo

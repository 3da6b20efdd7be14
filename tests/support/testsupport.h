#pragma once

// Helpers every test uses: run a coroutine to its end, wait for a condition, all on a
// real event loop with a time limit (a hung test fails instead of hanging CI).

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>

namespace tavo::test {

using namespace std::chrono_literals;

// Spins the event loop until `done()` holds or the limit passes; true when it held.
inline bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds limit = 10s)
{
    QDeadlineTimer deadline(limit);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    }
    return true;
}

// Lets the event loop run for a while (for checking that something does NOT happen).
inline void spin(std::chrono::milliseconds duration)
{
    QDeadlineTimer deadline(duration);
    while (!deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
}

// Runs a task to its end and returns its value; its exception is rethrown here.
// (QCoro::waitFor would hang forever on a task that throws.)
template <typename T>
T blockOn(QCoro::Task<T> task, std::chrono::milliseconds limit = 30s)
{
    std::optional<T> value;
    std::exception_ptr error;
    bool finished = false;
    auto runner = [&]() -> QCoro::Task<> {
        try {
            value.emplace(co_await std::move(task));
        } catch (...) {
            error = std::current_exception();
        }
        finished = true;
    };
    runner();
    if (!waitUntil([&] { return finished; }, limit)) throw std::runtime_error("task did not finish in time");
    if (error) std::rethrow_exception(error);
    return std::move(*value);
}

inline void blockOn(QCoro::Task<> task, std::chrono::milliseconds limit = 30s)
{
    std::exception_ptr error;
    bool finished = false;
    auto runner = [&]() -> QCoro::Task<> {
        try {
            co_await std::move(task);
        } catch (...) {
            error = std::current_exception();
        }
        finished = true;
    };
    runner();
    if (!waitUntil([&] { return finished; }, limit)) throw std::runtime_error("task did not finish in time");
    if (error) std::rethrow_exception(error);
}

} // namespace tavo::test

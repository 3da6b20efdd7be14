#pragma once

// The usual ground of a client test: the loopback fixture server, the request layer
// pointed at it, and a file-only token store in a throw-away profile; all undone after
// each test.

#include "data/api.h"
#include "data/store.h"
#include "support/fixtureserver.h"
#include "support/testsupport.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tavo::test {

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(profile.isValid());
        ASSERT_TRUE(server.start());
        Api::setConfig(server.apiConfig());
        blockOn(Store::init(StoreOptions{profile.path(), QString()}));
    }
    void TearDown() override
    {
        blockOn(Store::flushed());
        Store::close();
        Api::setConfig(ApiConfig::builtIn());
    }

    QTemporaryDir profile;
    FixtureServer server;
};

// A loopback port where nothing listens.
inline quint16 closedPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) return 1;
    return probe.serverPort();
}

} // namespace tavo::test

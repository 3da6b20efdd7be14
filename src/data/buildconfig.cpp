// The server this build talks to. Compiled into each executable with that
// executable's own settings, so a test client can be built against a loopback server.
#include "data/api.h"

#ifndef TAVO_API_BASE_URL
#error "TAVO_API_BASE_URL must be defined by the build"
#endif
#ifndef TAVO_TRUSTED_CA_FILE
#define TAVO_TRUSTED_CA_FILE ""
#endif

namespace tavo {

ApiConfig ApiConfig::builtIn()
{
    ApiConfig config;
    config.baseUrl = QUrl(QStringLiteral(TAVO_API_BASE_URL));
    config.timeLimit = Api::kTimeLimit;
    const QString caFile = QStringLiteral(TAVO_TRUSTED_CA_FILE);
    if (!caFile.isEmpty()) config.extraCaCertificates = QSslCertificate::fromPath(caFile, QSsl::Pem);
    return config;
}

} // namespace tavo

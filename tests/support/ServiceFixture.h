#pragma once

#include "service/APIClient.h"
#include "service/CredentialStore.h"
#include "support/LoopbackService.h"

#include <QString>

#include <memory>

#include <sys/types.h>

namespace nuvra::test {

// Whether this process runs inside the private gnome-keyring of scripts/with-keyring, which never touches the
// user's own keyring.
bool privateKeyringRunning();
// That keyring daemon's process, to stall (SIGSTOP) or end it; 0 outside it.
pid_t privateKeyringDaemon();
// A credential store on the Secret Service of this process's bus, holding nothing yet (as in a new program).
std::unique_ptr<CredentialStore> secretServiceStore(const QString &accessGroup = {});

// What most tests of the service start from: a loopback service, a credential store on the private keyring and
// the client of that service. setUpKeyringClient makes the last two, in initTestCase after the skip below.
class ServiceFixture
{
protected:
    void setUpKeyringClient()
    {
        m_store = secretServiceStore();
        m_client = std::make_unique<APIClient>(m_service.baseUrl(), *m_store);
    }

    LoopbackService m_service;
    std::unique_ptr<CredentialStore> m_store;
    std::unique_ptr<APIClient> m_client;
};

} // namespace nuvra::test

// Skips the test function (in initTestCase: the whole program) outside the private keyring.
#define NUVRA_REQUIRE_PRIVATE_KEYRING()                                                                                \
    if (!::nuvra::test::privateKeyringRunning())                                                                       \
    QSKIP("needs the private keyring of scripts/with-keyring")

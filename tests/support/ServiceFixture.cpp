/*
 * Reads environment variables to tell a test whether it has a private keyring and which process
 * runs it, and builds credential stores on the Secret Service backend.
 */
#include "support/ServiceFixture.h"

#include "service/SecretServiceBackend.h"

namespace nuvra::test {

bool privateKeyringRunning()
{
    return !qEnvironmentVariableIsEmpty("NUVRA_TEST_KEYRING");
}

pid_t privateKeyringDaemon()
{
    // An unset or non-numeric process id also reads as 0.
    return privateKeyringRunning() ? qEnvironmentVariableIntValue("NUVRA_TEST_KEYRING_PID") : 0;
}

std::unique_ptr<CredentialStore> secretServiceStore(const QString &accessGroup)
{
    return std::make_unique<CredentialStore>(std::make_unique<SecretServiceBackend>(), accessGroup);
}

} // namespace nuvra::test

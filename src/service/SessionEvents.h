#pragma once

#include <QObject>

namespace nuvra {

// The application-wide notifications of the service client.
class SessionEvents : public QObject
{
    Q_OBJECT
public:
    static constexpr const char *sessionExpiredName = "nuvra.sessionExpired";

    static SessionEvents &instance();

    // Callable from any thread; receivers connected with a context object get it on their own thread.
    void postSessionExpired() { emit sessionExpired(); }

signals:
    // The service refused the stored session key.
    void sessionExpired();
};

} // namespace nuvra

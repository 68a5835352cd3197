/*
 * Chooses the service address, from the environment or else the build, and reduces it to a checked
 * origin: scheme, host and port. Page addresses are then made from that origin. A refusal carries
 * a Portuguese reason that quotes the rejected text.
 */
#include "common/ServiceConfig.h"

#include "common/BuildConfig.h"

#include <QHostAddress>

namespace nuvra {

Expected<QUrl, QString> parseServiceBase(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    const auto refuse = [&](const QString &why) {
        return unexpected(QStringLiteral("Endereço do serviço recusado (%1): %2").arg(text, why));
    };
    if (!url.isValid() || url.host().isEmpty())
        return refuse(QStringLiteral("não é um endereço válido"));
    const QString scheme = url.scheme().toLower();
    if (scheme != u"https" && scheme != u"http")
        return refuse(QStringLiteral("use https://"));
    if (!url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment() || (!url.path().isEmpty() && url.path() != u"/"))
        return refuse(QStringLiteral("informe só a origem, sem caminho"));
    if (scheme == u"http") {
        const QHostAddress address(url.host());
        const bool loopback = url.host().compare(u"localhost", Qt::CaseInsensitive) == 0 || address.isLoopback();
        if (!loopback)
            return refuse(QStringLiteral("sem https, só um endereço deste computador é aceito"));
    }
    QUrl origin;
    origin.setScheme(scheme);
    origin.setHost(url.host());
    // port() is -1 when the text names none, which setPort takes as no port.
    origin.setPort(url.port());
    return origin;
}

Expected<QUrl, QString> serviceBaseUrl()
{
    const QString override = qEnvironmentVariable("NUVRA_SERVICE_URL");
    return parseServiceBase(override.isEmpty() ? QString::fromUtf8(build::serviceUrl) : override);
}

QUrl sitePage(const QUrl &base, const QString &path)
{
    QUrl page = base;
    // Replaces the whole path, which must begin with "/" for a URL with a host to stay valid.
    page.setPath(path);
    return page;
}

} // namespace nuvra

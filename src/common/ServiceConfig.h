#pragma once

#include "common/Expected.h"

#include <QString>
#include <QUrl>

namespace nuvra {

// Checks a service address: an http(s) origin with nothing after the host and port. Plain http is refused
// unless the host is a loopback address, so that the session key never crosses a network in the clear.
Expected<QUrl, QString> parseServiceBase(const QString &text);

// The service's base URL: the build's https origin, or the development override NUVRA_SERVICE_URL.
// An override that parseServiceBase refuses is an error, never a silent fallback to the built-in address.
Expected<QUrl, QString> serviceBaseUrl();

// A page of the service's web site, which shares the service's origin ("/reunioes", "/criar-conta").
QUrl sitePage(const QUrl &base, const QString &path);

} // namespace nuvra

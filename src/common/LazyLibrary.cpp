/*
 * Opens the listed libraries on first use and looks functions up in them. function() calls open()
 * itself, so no earlier call is needed.
 */
#include "common/LazyLibrary.h"

#include <QtGlobal>

#include <dlfcn.h>

namespace nuvra {

LazyLibrary::LazyLibrary(std::initializer_list<QByteArray> files) : m_files(files) {}

QString LazyLibrary::open()
{
    std::call_once(m_opened, [this] {
        for (const QByteArray &file : m_files) {
            void *handle = dlopen(file.constData(), RTLD_NOW | RTLD_LOCAL);
            if (!handle) {
                m_error = QStringLiteral("Não foi possível abrir %1: %2")
                              .arg(QString::fromLatin1(file), QString::fromLocal8Bit(dlerror()));
                // Stops at the first failure. Returning normally still uses up the once_flag, so
                // later calls get this same error without a retry.
                return;
            }
            m_handles.push_back(handle);
        }
    });
    return m_error;
}

void *LazyLibrary::function(const char *name)
{
    if (const QString error = open(); !error.isEmpty())
        qFatal("%s", qPrintable(error));
    // The libraries are searched in opening order; the first that has the name wins.
    for (void *handle : m_handles) {
        if (void *address = dlsym(handle, name))
            return address;
    }
    qFatal("%s: %s", name, dlerror());
}

} // namespace nuvra

#include "app/Autostart.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

namespace nuvra {

namespace {

// A path as the Exec key wants it: quoted, with the characters the desktop-entry rules reserve escaped.
QString execArgument(const QString &path)
{
    QString quoted;
    for (QChar c : path) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        quoted += c;
    }
    quoted = u'"' + quoted + u'"';
    // In the file itself a backslash is escaped once more.
    return quoted.replace(QStringLiteral("\\"), QStringLiteral("\\\\"));
}

} // namespace

Autostart::Autostart(QString directory, QString program)
    : m_directory(std::move(directory)), m_program(std::move(program))
{}

Autostart Autostart::forThisProgram()
{
    return Autostart(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                         QStringLiteral("/autostart"),
                     QCoreApplication::applicationFilePath());
}

QString Autostart::entryPath() const
{
    return QDir(m_directory).filePath(QString::fromLatin1(entryName));
}

bool Autostart::enabled() const
{
    return QFile::exists(entryPath());
}

bool Autostart::setEnabled(bool enabled) const
{
    if (!enabled)
        return !QFile::exists(entryPath()) || QFile::remove(entryPath());
    if (!QDir().mkpath(m_directory))
        return false;
    QSaveFile file(entryPath());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return false;
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=Nuvra IA\n"
                                         "Comment=Abre o Nuvra IA ao entrar no computador\n"
                                         "Exec=%1 %2\n"
                                         "Icon=br.com.nuvraia.NuvraIA\n"
                                         "Terminal=false\n"
                                         "X-GNOME-Autostart-enabled=true\n")
                              .arg(execArgument(m_program), QString::fromLatin1(argument));
    file.write(entry.toUtf8());
    return file.commit();
}

} // namespace nuvra

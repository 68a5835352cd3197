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

// A path as a string key wants it: the escapes of the desktop-entry rules, nothing quoted.
QString stringValue(const QString &path)
{
    QString escaped;
    for (QChar c : path) {
        if (c == u'\\')
            escaped += QStringLiteral("\\\\");
        else if (c == u'\n')
            escaped += QStringLiteral("\\n");
        else if (c == u'\t')
            escaped += QStringLiteral("\\t");
        else if (c == u'\r')
            escaped += QStringLiteral("\\r");
        else
            escaped += c;
    }
    return escaped;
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
    const QString entry =
        QStringLiteral("[Desktop Entry]\n"
                       "Type=Application\n"
                       "Name=Nuvra IA\n"
                       "Comment=Abre o Nuvra IA ao entrar no computador\n"
                       "TryExec=%3\n"
                       "Exec=%1 %2\n"
                       "Icon=br.com.nuvraia.NuvraIA\n"
                       "Terminal=false\n"
                       "X-GNOME-Autostart-enabled=true\n")
            .arg(execArgument(m_program), QString::fromLatin1(argument), stringValue(m_program));
    // TryExec: once the program is gone (the package purged), the desktop skips the entry instead of failing
    // at every login.
    file.write(entry.toUtf8());
    return file.commit();
}

} // namespace nuvra

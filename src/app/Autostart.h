#pragma once

#include <QString>

namespace nuvra {

// "Abrir ao entrar no computador": an XDG autostart entry that starts the program when the user logs in, with
// the argument that tells it so.
class Autostart
{
public:
    static constexpr const char *argument = "--autostart";
    static constexpr const char *entryName = "br.com.nuvraia.NuvraIA.desktop";

    // directory: where the desktop looks for autostart entries; program: the executable the entry starts.
    Autostart(QString directory, QString program);
    // $XDG_CONFIG_HOME/autostart (~/.config/autostart) and this program's executable.
    static Autostart forThisProgram();

    QString entryPath() const;
    bool enabled() const;
    // Writes or removes the entry; false when the file could not be written or removed.
    bool setEnabled(bool enabled) const;

private:
    QString m_directory;
    QString m_program;
};

} // namespace nuvra

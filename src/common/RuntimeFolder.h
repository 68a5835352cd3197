#pragma once

#include <QString>

namespace nuvra {

// The folder of the program's short-lived files that nobody but the user may enter: chunk files while they
// are written and uploaded, and the socket a second launch calls. $XDG_RUNTIME_DIR/nuvra where the desktop
// gives the user a private runtime folder; otherwise "nuvra-<uid>" in the temporary directory, made 0700; and
// when another user holds that name, a new folder of a random name there.
class RuntimeFolder
{
public:
    // Made or checked at every call, so a folder removed meanwhile comes back. Empty only when no folder can
    // be made at all.
    static QString path();
    // Makes `dir` (one level) as a folder of this user that only the user can enter, or checks that it is one
    // and takes its permissions back to 0700. False for a symbolic link or another user's folder.
    static bool ensure(const QString &dir);
    // Makes `path` an empty file that only the user may read and write, in place of a file of that name;
    // never through a symbolic link. False when it cannot.
    static bool createOwnerOnlyFile(const QString &path);
};

} // namespace nuvra

#pragma once

#include <QString>

namespace nuvra {

// What waits on disk for the service to take it: under one root, a folder per meeting, named by the meeting's
// id, that holds the meeting's kept chunks and caption events and a file naming the account that recorded it,
// so that only that account ever sends them or lets them go. Plain file operations, safe on any thread.
class KeptFolders
{
public:
    KeptFolders() = delete;

    // "chunks" in the program's cache folder.
    static QString defaultRoot();
    // The account written in a meeting's folder (its e-mail, in lower case); empty when none is, or when the
    // meeting id is not one safe path segment.
    static QString accountOf(const QString &root, const QString &meetingId);
    // Writes the account into a meeting's folder that lacks it (nothing for an empty account or a missing
    // folder). False when the disk refused it: the folder is nobody's then.
    static bool markFolder(const QString &folder, const QString &account);
    // Removes a meeting's folder once nothing but its account is left in it.
    static void removeFolderIfEmpty(const QString &root, const QString &meetingId);
};

} // namespace nuvra

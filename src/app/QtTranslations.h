#pragma once

class QCoreApplication;

namespace nuvra {

// Qt's own texts (the context menu of every field, --help around our description) in Brazilian Portuguese,
// like the rest of the program, whatever the desktop's language. False when the translations are not
// installed (they come with the package that the program's package recommends): Qt's English ones stay.
bool loadQtTranslations(QCoreApplication &app);

} // namespace nuvra

#pragma once

class QCoreApplication;
class QTranslator;

namespace nuvra {

// Qt's own texts (the context menu of every field, --help around our description) in Brazilian Portuguese,
// like the rest of the program, whatever the desktop's language. Null when the translations are not
// installed (they come with the package that the program's package recommends): Qt's English ones stay.
// The translator installed belongs to app.
QTranslator *loadQtTranslations(QCoreApplication &app);

} // namespace nuvra

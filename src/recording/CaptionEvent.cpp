/*
 * Builds the JSON for one caption line, estimating its end from the number of words.
 */
#include "recording/CaptionEvent.h"

#include <QStringList>

#include <algorithm>

namespace nuvra {

int wordCount(const QString &text)
{
    return int(text.split(u' ', Qt::SkipEmptyParts).size());
}

nlohmann::json captionEvent(const SpokenLine &line, const QString &source)
{
    // With start 10, ten words last 4 and end at 14; two words would last 0.8, so the minimum of
    // 1.5 applies and they end at 11.5.
    return nlohmann::json{{"id", ("mac-" + line.id).toStdString()},
                          {"name", line.name.toStdString()},
                          {"text", line.text.toStdString()},
                          {"start", line.start},
                          {"end", line.start + std::max(wordCount(line.text) * 0.4, 1.5)},
                          {"self", source == u"mic"}};
}

} // namespace nuvra

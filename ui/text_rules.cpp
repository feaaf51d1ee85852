/*
 * Walks a string with Qt's grapheme boundary finder, counting the clusters or cutting the text at
 * each boundary.
 */
#include "text_rules.hpp"

#include <QTextBoundaryFinder>

namespace ui {

int grapheme_count(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    // For "ab" the finder gives 1, 2, then -1, so the count is 2; empty text gives 0.
    while (finder.toNextBoundary() > 0) {
        ++count;
    }
    return count;
}

QStringList graphemes(const QString& text) {
    QStringList pieces;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    for (qsizetype end = finder.toNextBoundary(); end > 0; end = finder.toNextBoundary()) {
        pieces.push_back(text.mid(start, end - start));
        start = end;
    }
    return pieces;
}

}  // namespace ui

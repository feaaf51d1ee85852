#include "text_rules.hpp"

#include <QTextBoundaryFinder>

namespace ui {

int grapheme_count(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() > 0) {
        ++count;
    }
    return count;
}

}  // namespace ui

#pragma once
// Text measures in user-perceived characters, for the window's input rule and the read-out.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QStringList>

namespace ui {

// The number of extended grapheme clusters in `text`: a letter with combining accents, a flag or an
// emoji joined with ZWJ counts as one character.
int grapheme_count(const QString& text);

// `text` cut into its extended grapheme clusters, in order.
QStringList graphemes(const QString& text);

// Exposes the measures to the window markup as the singleton `TextRules`.
class TextRules : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;
    Q_INVOKABLE int grapheme_count(const QString& text) const { return ui::grapheme_count(text); }
    Q_INVOKABLE QStringList graphemes(const QString& text) const { return ui::graphemes(text); }
};

}  // namespace ui

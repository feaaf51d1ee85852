// Qt Quick Test runner for the widgets and the window markup, with the window module and font loaded.
#include <QQmlEngine>
#include <QtQuickTest>

#include "ui/window.hpp"

class Setup : public QObject {
    Q_OBJECT

public slots:
    void applicationAvailable() {
        // A missing font is caught by the read-out metric tests.
        (void)ui::register_readout_font();
    }
    void qmlEngineAvailable(QQmlEngine* engine) { engine->addImportPath(QString::fromLatin1(ui::qml_import_path)); }
};

QUICK_TEST_MAIN_WITH_SETUP(ui_widgets, Setup)

#include "quick_test_main.moc"

/*
 * Lets window tests run against real files with a look that does not depend on the machine. The
 * fixture pins style, palette and locale, writes recordings and their sidecar JSON straight to
 * disk, and builds a MainWindow on the model from the base fixture. Files written before open()
 * are there when the model starts; addProject() goes through the model and so needs start() first.
 * content() and shoot() use the window that open() made.
 */
#pragma once

#include "Sesvira/views/common/ListLayout.h"
#include "Sesvira/views/main/ContentView.h"
#include "Sesvira/views/main/MainWindow.h"
#include "Sesvira/views/main/SheetRouter.h"
#include "SesviraKit/library/Project.h"
#include "support/AppModelFixture.h"
#include "support/Screenshot.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QLocale>
#include <QPalette>
#include <QStyleFactory>

#include <memory>
#include <ostream>

// Readable failure messages.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
// Joins the entries with " | " inside brackets, so a list of a and b prints as [a | b] and an
// empty list as [].
inline void PrintTo(const QStringList& texts, std::ostream* out) {
    *out << '[' << texts.join(QStringLiteral(" | ")).toStdString() << ']';
}

// The open inline editor inside a list (editors being closed are left out).
template <typename View> QLineEdit* openEditor(View* view) {
    // Carries out pending deleteLater() calls first. An editor that was closed but not yet freed
    // is still a child of the viewport and would otherwise be found below.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (QLineEdit* edit : view->viewport()->template findChildren<QLineEdit*>()) {
        if (edit->isVisible()) {
            return edit;
        }
    }
    // Null means that no editor is open, which a test can check for as such.
    return nullptr;
}

// A real model over a recordings folder in a temporary folder, a fixed look (Fusion, light
// palette) and helpers that put recordings and projects on disk.
class MainWindowTest : public AppModelTest {
protected:
    void SetUp() override {
        AppModelTest::SetUp();
        // The style is set before the palette, so that the palette below is the last word on
        // colours.
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QApplication::setPalette(lightPalette());
        // Numbers and dates formatted through a default QLocale come out in German, whatever the
        // language of the machine.
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        useTempFolder();
        QDir().mkpath(folder());
    }

    // Starts from Fusion's standard palette and fixes the selection and link colours, which keeps
    // them the same in each screenshot.
    static QPalette lightPalette() {
        QPalette palette = QStyleFactory::create(QStringLiteral("Fusion"))->standardPalette();
        palette.setColor(QPalette::Highlight, QColor(10, 132, 255));
        palette.setColor(QPalette::HighlightedText, Qt::white);
        palette.setColor(QPalette::Link, QColor(10, 100, 220));
        return palette;
    }

    QString folder() const { return path(QStringLiteral("Aufnahmen")); }

    // "<folder>/<name>.m4a" (a few bytes; the listing goes by extension), optionally with a
    // transcript and a summary in its sidecar folder.
    QString addRecording(const QString& where, const QString& name, bool transcript = false,
                         bool summary = false) {
        // Creates missing parent folders too, so `where` may be a folder that does not exist yet.
        QDir().mkpath(where);
        const QString audio = QDir(where).filePath(name + QStringLiteral(".m4a"));
        QFile file(audio);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("audio");
        file.close();
        // For the name "Team" this is "<where>/.sesvira/Team". The folder is made just when one of
        // the two files is wanted.
        const QString sidecar = QDir(where).filePath(QStringLiteral(".sesvira/") + name);
        if (transcript || summary) {
            QDir().mkpath(sidecar);
        }
        if (transcript) {
            // The transcript has no segments: enough to exist as a file, with no rows to show.
            writeFile(sidecar + QStringLiteral("/transcript.json"),
                      R"({"created":"2026-12-18T10:00:00Z","engine":"Test","seconds":1,"segments":[],)"
                      R"("speakerNames":{},"recognized":[],"speakerEmbeddings":{}})");
        }
        if (summary) {
            writeFile(sidecar + QStringLiteral("/summary.json"),
                      R"({"model":"Test","created":"2026-12-18T10:00:00Z","seconds":1,"text":"# Kurz"})");
        }
        return audio;
    }

    static void writeFile(const QString& path, const QByteArray& content) {
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    SesviraKit::Project addProject(const QString& name) {
        const auto project = model->createProject(name, QDir(folder()).filePath(name));
        EXPECT_TRUE(project.has_value()) << model->windows().lastError().value_or(QString()).toStdString();
        return *project;
    }

    // Goes through the shared setting and not through the window, so it can be called before
    // open().
    void setLayout(Sesvira::ListLayout layout) { Sesvira::LayoutSetting::shared().setLayout(layout); }

    // Starts the model (if not yet) and opens the main window on it.
    Sesvira::MainWindow& open(int width = 1100, int height = 700) {
        // A test that needed the model earlier, say for addProject(), has started it already, and
        // that model is kept.
        if (!model) {
            start();
        }
        // On a second call the new window is built before the old one is destroyed, and references
        // to the old one end there.
        window = std::make_unique<Sesvira::MainWindow>(*model);
        window->resize(width, height);
        window->show();
        QCoreApplication::processEvents();
        return *window;
    }

    Sesvira::ContentView& content() { return *window->content(); }

    void shoot(const QString& name) {
        // Pending layout and paint events run first, so the picture shows the state the test has
        // just set.
        QCoreApplication::processEvents();
        SesviraTest::saveScreenshot(*window, name);
    }

    std::unique_ptr<Sesvira::MainWindow> window;
};

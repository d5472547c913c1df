/*
 * Checks the table of third-party components and the sheet that lists them. Libraries have a
 * licence text and a toggle that opens it, while models have no text and offer a button to their
 * source instead. The texts are read from a licence folder that can be exchanged for the test, and
 * that choice is static, so the fixture resets it after each test. Rows and labels are found by
 * their object names, which makes those names an agreement between LicensesView and these tests.
 */
#include "program/views/SettingsFixture.h"

#include "Sesvira/views/help/LicensesView.h"
#include "SesviraKit/notices/ThirdParty.h"

#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

using Sesvira::LicensesView;
using SesviraKit::ThirdParty;

namespace {

class OpenSourceNotices : public SettingsTest {
protected:
    // Runs even when an ASSERT has ended the test early, so a folder set there does not carry over
    // to the next test.
    void TearDown() override {
        ThirdParty::setLicenseFolder(std::nullopt);
        SettingsTest::TearDown();
    }

    // The entry rows of the sheet, top to bottom.
    static QStringList rowNames(const LicensesView& sheet) {
        QStringList names;
        for (const QWidget* row : sheet.findChildren<QWidget*>()) {
            if (row->objectName().startsWith("entryRow:")) {
                names << row->objectName().mid(9);
            }
        }
        return names;
    }

    // A label that is missing and one that is empty both give an empty string. The row itself must
    // not be null.
    static QString labelText(QWidget* row, const char* name) {
        auto* label = row->findChild<QLabel*>(QString::fromLatin1(name));
        return label ? label->text() : QString();
    }
};

QStringList names(const std::vector<ThirdParty>& table) {
    QStringList result;
    for (const ThirdParty& entry : table) {
        result << entry.name;
    }
    return result;
}

} // namespace

TEST_F(OpenSourceNotices, EveryComponentCarriesItsLicenceText) {
    ASSERT_FALSE(ThirdParty::libraries().empty());
    for (const ThirdParty& entry : ThirdParty::libraries()) {
        SCOPED_TRACE(entry.name.toStdString());
        EXPECT_FALSE(entry.license.isEmpty());
        ASSERT_TRUE(entry.file.has_value());
        const auto text = entry.licenseText();
        // An ASSERT, because the next line dereferences the text.
        ASSERT_TRUE(text.has_value());
        EXPECT_GT(text->size(), 500);
    }
    // The number of models is fixed here, so adding one to the table means changing this line.
    EXPECT_EQ(ThirdParty::models().size(), 9u);
    for (const ThirdParty& entry : ThirdParty::models()) {
        EXPECT_FALSE(entry.licenseText().has_value()) << entry.name.toStdString();
        EXPECT_TRUE(entry.url.startsWith("https://huggingface.co/")) << entry.name.toStdString();
    }

    LicensesView sheet;
    sheet.show();
    // Compares the order as well as the names: the libraries come first, then the models, each as
    // in its table.
    EXPECT_EQ(rowNames(sheet), names(ThirdParty::libraries()) + names(ThirdParty::models()));
    for (const ThirdParty& entry : ThirdParty::libraries()) {
        QWidget* row = sheet.entryRow(entry.name);
        EXPECT_EQ(labelText(row, "LicensesView.badge"), entry.license);
        EXPECT_NE(sheet.licenseToggle(entry.name), nullptr) << entry.name.toStdString();
    }
    for (const ThirdParty& entry : ThirdParty::models()) {
        EXPECT_EQ(sheet.licenseToggle(entry.name), nullptr) << entry.name.toStdString();
        EXPECT_NE(sheet.entryRow(entry.name)->findChild<QPushButton*>("LicensesView.source"), nullptr);
    }
    // Our own runtimes have no public address, so no "Quelle".
    EXPECT_EQ(sheet.entryRow(SesviraKit::ThirdParty::libraries().back().name)
                  ->findChild<QPushButton*>("LicensesView.source"),
              nullptr);
}

TEST_F(OpenSourceNotices, MissingOrDamagedTextLosesOnlyTheToggle) {
    QDir().mkpath(path("Licenses"));
    const ThirdParty& kept = ThirdParty::libraries().at(0);
    const ThirdParty& missing = ThirdParty::libraries().at(1);
    const ThirdParty& damaged = ThirdParty::libraries().at(2);
    // The first entry gets its good text from the resources, the second gets no file at all, and
    // the third gets the damaged one below.
    QFile::copy(":/Licenses/" + *kept.file + ".txt", path("Licenses/" + *kept.file + ".txt"));
    QFile bad(path("Licenses/" + *damaged.file + ".txt"));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    // The bytes FF and FE never occur in valid UTF-8, so the text has to be refused as a whole.
    // The space after the second escape also ends it; a hex digit there would be read as part of
    // the number.
    bad.write("Lizenz \xff\xfe kaputt");
    bad.close();
    // Set when the files are in place and before the sheet is built, because the sheet decides
    // then which rows get a toggle.
    ThirdParty::setLicenseFolder(path("Licenses"));

    EXPECT_TRUE(kept.licenseText().has_value());
    EXPECT_FALSE(missing.licenseText().has_value());
    EXPECT_FALSE(damaged.licenseText().has_value());

    LicensesView sheet;
    QWidget* row = sheet.entryRow(missing.name);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(sheet.licenseToggle(missing.name), nullptr);
    EXPECT_EQ(labelText(row, "LicensesView.badge"), missing.license);
    // The line joins the component's use and its credit, and neither depends on the licence file.
    EXPECT_EQ(labelText(row, "LicensesView.use"), missing.use + " · " + missing.credit);
    EXPECT_NE(row->findChild<QPushButton*>("LicensesView.source"), nullptr);
    EXPECT_NE(sheet.licenseToggle(kept.name), nullptr);
}

TEST_F(OpenSourceNotices, OneLicenceTextOpenAtATime) {
    LicensesView sheet;
    sheet.show();
    const QString first = ThirdParty::libraries().at(0).name;
    const QString second = ThirdParty::libraries().at(3).name;
    EXPECT_EQ(sheet.shown(), std::nullopt);
    sheet.licenseToggle(first)->click();
    EXPECT_EQ(sheet.shown(), first);
    EXPECT_TRUE(sheet.licenseTextView(first)->isVisible());
    EXPECT_EQ(sheet.licenseTextView(first)->height(), 220);

    // Opening another text closes the first and also releases its toggle, so that button and text
    // agree.
    sheet.licenseToggle(second)->click();
    EXPECT_EQ(sheet.shown(), second);
    EXPECT_FALSE(sheet.licenseTextView(first)->isVisible());
    EXPECT_FALSE(sheet.licenseToggle(first)->isChecked());
    EXPECT_TRUE(sheet.licenseTextView(second)->isVisible());
    sheet.resize(560, 520);
    QTest::qWait(50);
    SesviraTest::saveScreenshot(sheet, QStringLiteral("general-notices"));

    // A second click on the toggle of the open text closes it, which leaves no text open.
    sheet.licenseToggle(second)->click();
    EXPECT_EQ(sheet.shown(), std::nullopt);
    EXPECT_FALSE(sheet.licenseTextView(second)->isVisible());
}

TEST_F(OpenSourceNotices, EscapeClosesAndTheMinimumHolds) {
    LicensesView sheet;
    sheet.show();
    sheet.resize(100, 100);
    QCoreApplication::processEvents();
    // Qt does not let a widget shrink below its minimum size, so the requested 100 by 100 comes
    // out as 560 by 520.
    EXPECT_EQ(sheet.size(), QSize(560, 520));
    QTest::keyClick(&sheet, Qt::Key_Escape);
    EXPECT_FALSE(sheet.isVisible());
    // Escape has hidden the sheet and not destroyed it, so the same object can be shown again to
    // try the button.
    sheet.show();
    sheet.closeButton()->click();
    EXPECT_FALSE(sheet.isVisible());
}

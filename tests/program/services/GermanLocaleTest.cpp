/*
 * Installs the German locale for the process and then reads its effect back from Qt widgets that
 * are built but not shown. The install has to come first, because the menu and the buttons look up
 * their texts when they are created.
 */
#include "Sesvira/services/GermanLocale.h"
#include "SesviraKit/core/Format.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>

#include <memory>

// What the user meets in every window: dates, the context menu of a text field and the standard
// buttons.
TEST(GermanLocale, DatesTextFieldMenuAndStandardButtonsAreGerman) {
    ASSERT_TRUE(Sesvira::installGermanLocale());
    EXPECT_TRUE(Sesvira::installGermanLocale()); // a second call keeps the one translator

    EXPECT_EQ(QLocale().language(), QLocale::German);
    EXPECT_EQ(SesviraKit::Format::dateTime(QDateTime(QDate(2026, 12, 19), QTime(10, 46))),
              QStringLiteral("19.12.2026, 10:46"));

    QLineEdit field(QStringLiteral("Text"));
    // The caller owns this menu; declared after the field, it is deleted before it.
    std::unique_ptr<QMenu> menu(field.createStandardContextMenu());
    QStringList texts;
    for (QAction* action : menu->actions()) {
        if (!action->isSeparator()) {
            // "&Kopieren\tStrg+C": the words before the shortcut
            texts << action->text().section(QLatin1Char('\t'), 0, 0).remove(QLatin1Char('&'));
        }
    }
    for (const char* english : {"Undo", "Redo", "Cut", "Copy", "Paste", "Delete", "Select All"}) {
        EXPECT_FALSE(texts.contains(QString::fromLatin1(english)))
            << english << " in " << texts.join(", ").toStdString();
    }
    // An empty list would pass the loop above, so one German word has to be found as well.
    EXPECT_TRUE(texts.contains(QStringLiteral("Kopieren"))) << texts.join(", ").toStdString();

    const struct {
        QDialogButtonBox::StandardButton button;
        const char* german;
    } buttons[] = {{QDialogButtonBox::Cancel, "Abbrechen"},
                   {QDialogButtonBox::Save, "Speichern"},
                   {QDialogButtonBox::Close, "Schließen"}};
    for (const auto& entry : buttons) {
        QDialogButtonBox box(entry.button);
        // The mnemonic's "&" is dropped before comparing, and "Schließen" needs fromUtf8 because
        // its ß takes two bytes.
        EXPECT_EQ(box.button(entry.button)->text().remove(QLatin1Char('&')), QString::fromUtf8(entry.german));
    }
}

/*
 * Builds a scrolling dialog with one row per third-party entry and lets at most one licence text
 * be open. The constructor fills two sections through makeRow, which names each row after its
 * entry; the lookup methods later find rows by that name, so no separate map is kept. A click on a
 * toggle leads to setShown, which stores the open name in shown_ and then brings the toggles and
 * text areas of both lists into line with it.
 */
#include "Sesvira/views/help/LicensesView.h"

#include "Sesvira/views/common/SettingsForm.h"
#include "SesviraKit/notices/ThirdParty.h"

#include <QDesktopServices>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace Sesvira {

using SesviraKit::ThirdParty;
using namespace SettingsForm;

namespace {

// Used both to name a row and to find it, so the two cannot drift apart; an entry "abc" becomes
// "entryRow:abc". Names must be unique across libraries and models, since findChild returns a
// single match and a second row of that name would not be reached.
QString rowName(const QString& name) {
    return QStringLiteral("entryRow:") + name;
}

} // namespace

LicensesView::LicensesView(QWidget* parent)
    : QDialog(parent)
    , close_(button(QStringLiteral("Schließen"), this)) {
    setObjectName(QStringLiteral("LicensesView"));
    setWindowTitle(QStringLiteral("Open-Source-Lizenzen"));
    close_->setObjectName(QStringLiteral("LicensesView.closeButton"));

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(18);

    auto* intro = new Section(QString(), QString(), content);
    QLabel* thanks =
        plainLabel(QStringLiteral("Sesvira verwendet freie Software und frei lizenzierte Modelle. Vielen "
                                  "Dank an alle, die sie entwickeln."));
    setColour(thanks, secondary());
    intro->addRow(thanks);
    column->addWidget(intro);

    auto* libraries = new Section(QStringLiteral("In der App enthalten"), QString(), content);
    for (const ThirdParty& entry : ThirdParty::libraries()) {
        libraries->addRow(makeRow(entry, libraries));
    }
    column->addWidget(libraries);

    auto* models = new Section(QStringLiteral("Modelle, die Sesvira bei Bedarf von Hugging Face lädt"),
                               QString(), content);
    for (const ThirdParty& entry : ThirdParty::models()) {
        models->addRow(makeRow(entry, models));
    }
    column->addWidget(models);
    // Takes up spare height below the last section, so the sections stay at the top of a tall
    // window.
    column->addStretch(1);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The stretch factor gives extra height to the page, while the button row stays visible below
    // the scrolling part.
    layout->addWidget(scrollPage(content), 1);
    auto* bottom = new QHBoxLayout;
    bottom->setContentsMargins(12, 12, 12, 12);
    bottom->addStretch(1);
    bottom->addWidget(close_);
    layout->addLayout(bottom);

    setMinimumSize(560, 520);
    resize(620, 640);
    connect(close_, &QPushButton::clicked, this, &QDialog::reject);
}

// Stacks a heading line, a line with use and credit and, if the entry has one, a collapsed licence
// text. The child object names repeat in each row, so they must be searched from the row, not from
// the dialog.
QWidget* LicensesView::makeRow(const ThirdParty& entry, QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName(rowName(entry.name));
    auto* stack = new QVBoxLayout(row);
    stack->setContentsMargins(0, 2, 0, 2);
    stack->setSpacing(3);

    auto* line = new QHBoxLayout;
    line->setSpacing(8);
    QLabel* name = plainLabel(entry.name, row);
    name->setWordWrap(false);
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    line->addWidget(name);
    QLabel* badge = plainLabel(entry.license, row);
    badge->setObjectName(QStringLiteral("LicensesView.badge"));
    badge->setWordWrap(false);
    useCaptionFont(badge);
    badge->setStyleSheet(QStringLiteral("QLabel { background: palette(midlight); border-radius: 7px; "
                                        "padding: 1px 6px; }"));
    line->addWidget(badge);
    line->addStretch(1);
    // Strict parsing rejects malformed text instead of repairing it. Validity alone is not enough:
    // "docs/page" is a valid relative URL but has neither scheme nor host, so it gets no link.
    const QUrl url(entry.url, QUrl::StrictMode);
    if (url.isValid() && !url.scheme().isEmpty() && !url.host().isEmpty()) {
        QPushButton* source = linkButton(QStringLiteral("Quelle"), row);
        source->setObjectName(QStringLiteral("LicensesView.source"));
        source->setToolTip(entry.url);
        useCaptionFont(source);
        connect(source, &QPushButton::clicked, this, [url] { QDesktopServices::openUrl(url); });
        line->addWidget(source);
    }
    stack->addLayout(line);

    // The two-argument arg() replaces both places in one pass, so a "%2" inside the use text stays
    // as it is. Chained calls would replace it.
    QLabel* use = caption(QStringLiteral("%1 · %2").arg(entry.use, entry.credit), row);
    use->setObjectName(QStringLiteral("LicensesView.use"));
    stack->addWidget(use);

    // Without a text neither widget is created, which is why licenseToggle and licenseTextView can
    // return null for an existing row.
    if (const auto text = entry.licenseText()) {
        auto* toggle = new QToolButton(row);
        toggle->setObjectName(QStringLiteral("LicensesView.licenseToggle"));
        toggle->setText(QStringLiteral("Lizenztext"));
        toggle->setCheckable(true);
        toggle->setAutoRaise(true);
        toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        toggle->setArrowType(Qt::RightArrow);
        useCaptionFont(toggle);
        stack->addWidget(toggle, 0, Qt::AlignLeft);

        auto* view = new QPlainTextEdit(row);
        view->setObjectName(QStringLiteral("LicensesView.licenseText"));
        view->setReadOnly(true);
        view->setPlainText(*text);
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        // Scaled from the dialog's font, so 10 pt gives 8.5 pt.
        mono.setPointSizeF(font().pointSizeF() * 0.85);
        view->setFont(mono);
        // Long texts scroll inside the box, so each opened row grows by the same amount.
        view->setFixedHeight(220);
        view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        // Matches the starting state: shown_ is unset and the toggle unchecked. An explicitly
        // hidden child also stays hidden when the dialog is shown.
        view->hide();
        stack->addWidget(view);

        // Opening B while A is open calls setShown(B), which closes A. Switching off clears shown_
        // only if this row is the open one. The name is captured as a copy because entry is just a
        // reference that may be gone by the time of a click.
        connect(toggle, &QToolButton::toggled, this, [this, name = entry.name](bool open) {
            if (open) {
                setShown(name);
            } else if (shown_ == name) {
                setShown(std::nullopt);
            }
        });
    }
    return row;
}

QWidget* LicensesView::entryRow(const QString& name) const {
    return findChild<QWidget*>(rowName(name));
}

QToolButton* LicensesView::licenseToggle(const QString& name) const {
    QWidget* row = entryRow(name);
    return row ? row->findChild<QToolButton*>(QStringLiteral("LicensesView.licenseToggle")) : nullptr;
}

QWidget* LicensesView::licenseTextView(const QString& name) const {
    QWidget* row = entryRow(name);
    return row ? row->findChild<QPlainTextEdit*>(QStringLiteral("LicensesView.licenseText")) : nullptr;
}

// Stores the name first, because the loop compares each entry with shown_. An unset value closes
// all texts. A name that matches no entry does so too, but shown() still returns it.
void LicensesView::setShown(const std::optional<QString>& name) {
    shown_ = name;
    auto showIn = [this](const ThirdParty& entry) {
        QToolButton* toggle = licenseToggle(entry.name);
        QWidget* view = licenseTextView(entry.name);
        // Entries without a licence text have nothing to switch.
        if (!toggle || !view) {
            return;
        }
        const bool open = shown_ == entry.name;
        // Without the blocker, setChecked(true) would emit toggled and enter setShown again in the
        // middle of the loop. As the signal is held back, the arrow and the text area are set
        // directly here.
        const QSignalBlocker block(toggle);
        toggle->setChecked(open);
        toggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        view->setVisible(open);
    };
    for (const ThirdParty& entry : ThirdParty::libraries()) {
        showIn(entry);
    }
    for (const ThirdParty& entry : ThirdParty::models()) {
        showIn(entry);
    }
}

} // namespace Sesvira

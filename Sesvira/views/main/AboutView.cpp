/*
 * Builds the about dialog as a single vertical column and paints the maker's mark shown in it. The
 * dialog's constructor does the whole setup: it creates the widgets as children of the dialog,
 * fills them from BuildInfo and keeps pointers to those the accessors hand out. Layout spacing is
 * zero, so each gap is an explicit spacing item. The licences button asks the model's window state
 * for another sheet, while the close button ends the dialog through QDialog::reject. Both the mark
 * and the dimmed labels take their colour from the palette instead of a fixed value.
 */
#include "Sesvira/views/main/AboutView.h"

#include "Sesvira/model/AppModel.h"
#include "Sesvira/services/BuildInfo.h"
#include "Sesvira/views/common/Symbols.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace Sesvira {

namespace {

// Plain text is set explicitly because QLabel otherwise guesses the format, and a version or
// rights text with angle brackets could be read as markup.
QLabel* centred(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignCenter);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// The result is the widget's text colour at 60 percent opacity, taken at the moment of the call; a
// later palette change does not reach a colour already handed out.
QColor secondaryColor(const QWidget* widget) {
    QColor color = widget->palette().color(QPalette::WindowText);
    color.setAlphaF(0.6);
    return color;
}

} // namespace

KestrovaLogo::KestrovaLogo(QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("KestrovaLogo"));
    setAccessibleName(QStringLiteral("KESTROVA"));
    // The painting uses absolute coordinates, so the widget is pinned to the 180 by 40 pixels they
    // were laid out for.
    setFixedSize(sizeHint());
}

void KestrovaLogo::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor ink = palette().color(QPalette::WindowText);
    // The wing: two swept strokes.
    QPainterPath wing;
    // Both strokes stay between x 4 and 40 and above y 34. The name starts at x 48, eight pixels
    // past the wing, and has 180 - 48 = 132 pixels of width.
    wing.moveTo(4, 30);
    wing.quadTo(16, 6, 38, 8);
    wing.quadTo(22, 14, 16, 30);
    wing.closeSubpath();
    wing.moveTo(14, 34);
    wing.quadTo(24, 20, 40, 20);
    wing.quadTo(28, 25, 24, 34);
    wing.closeSubpath();
    painter.setPen(Qt::NoPen);
    painter.setBrush(ink);
    painter.drawPath(wing);
    QFont font = this->font();
    font.setPixelSize(18);
    font.setWeight(QFont::DemiBold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 3);
    painter.setFont(font);
    painter.setPen(ink);
    painter.drawText(QRect(48, 0, width() - 48, height()), Qt::AlignVCenter | Qt::AlignLeft,
                     QStringLiteral("KESTROVA"));
}

AboutView::AboutView(AppModel& model, QWidget* parent)
    : QDialog(parent)
    , model_(model) {
    setObjectName(QStringLiteral("aboutSheet"));
    setWindowTitle(QStringLiteral("Über Sesvira"));
    setFixedWidth(440);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(40, 32, 40, 32);
    column->setSpacing(0);

    auto* icon = new QLabel(this);
    icon->setPixmap(Symbols::appIcon().pixmap(128, 128));
    icon->setAlignment(Qt::AlignCenter);
    column->addWidget(icon);
    column->addSpacing(12);

    auto* name = centred(QStringLiteral("Sesvira"), this);
    QFont big = name->font();
    big.setPointSize(28);
    big.setBold(true);
    name->setFont(big);
    column->addWidget(name);
    column->addSpacing(2);

    version_ = centred(QStringLiteral("Version %1")
                           .arg(BuildInfo::versionText(BuildInfo::shortVersion(), BuildInfo::buildNumber())),
                       this);
    version_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // This dimmed palette is used again for the rights notice further down.
    QPalette secondary = version_->palette();
    secondary.setColor(QPalette::WindowText, secondaryColor(this));
    version_->setPalette(secondary);
    column->addWidget(version_);
    column->addSpacing(14);

    auto* about = centred(
        QStringLiteral(
            "Nimmt Meetings auf, transkribiert und fasst sie zusammen, alles lokal auf diesem Computer."),
        this);
    about->setWordWrap(true);
    column->addWidget(about);
    column->addSpacing(22);
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    column->addWidget(line);
    column->addSpacing(22);

    column->addWidget(new KestrovaLogo(this), 0, Qt::AlignHCenter);
    column->addSpacing(10);

    site_ = new QLabel(this);
    site_->setAlignment(Qt::AlignCenter);
    site_->setTextFormat(Qt::RichText);
    site_->setOpenExternalLinks(false);
    const auto site = BuildInfo::site();
    if (site) {
        // The address is percent-encoded and then HTML-escaped, since an ampersand or quote in it
        // would otherwise break the attribute. The visible text is just the host.
        site_->setText(
            QStringLiteral("<a href=\"%1\">%2</a>")
                .arg(site->toString(QUrl::FullyEncoded).toHtmlEscaped(), site->host().toHtmlEscaped()));
        // The URL is captured by value because the local optional is gone once the constructor
        // returns.
        connect(site_, &QLabel::linkActivated, this, [url = *site] { QDesktopServices::openUrl(url); });
    }
    // Without a site the label still exists but is hidden, so siteLink() returns a widget either
    // way.
    site_->setVisible(site.has_value());
    column->addWidget(site_);
    column->addSpacing(6);

    QFont footnote = font();
    footnote.setPointSizeF(footnote.pointSizeF() * 0.85);
    rights_ = centred(BuildInfo::rightsNotice(), this);
    rights_->setFont(footnote);
    rights_->setPalette(secondary);
    // One line of height is reserved even if the notice is empty, which keeps the button below in
    // place.
    rights_->setMinimumHeight(QFontMetrics(footnote).height());
    column->addWidget(rights_);
    column->addSpacing(4);

    licenses_ = new QPushButton(QStringLiteral("Lizenzen"), this);
    licenses_->setFont(footnote);
    licenses_->setFlat(true);
    licenses_->setCursor(Qt::PointingHandCursor);
    licenses_->setStyleSheet(QStringLiteral("QPushButton { border: none; color: palette(link); }"));
    // Push buttons in a dialog are auto-default unless told otherwise; turning it off here leaves
    // Return to the close button.
    licenses_->setAutoDefault(false);
    column->addWidget(licenses_, 0, Qt::AlignHCenter);
    column->addSpacing(20);

    close_ = new QPushButton(QStringLiteral("Schließen"), this);
    close_->setDefault(true);
    column->addWidget(close_, 0, Qt::AlignHCenter);

    connect(licenses_, &QPushButton::clicked, this, [this] { model_.windows().setSheet(Sheet::licenses); });
    connect(close_, &QPushButton::clicked, this, &QDialog::reject);
}

} // namespace Sesvira

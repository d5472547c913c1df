/*
 * Draws the rows of the recording lists by hand and runs their inline name fields. `paint` and
 * `sizeHint` branch on the row's kind: two lines of text for a recording or the one being
 * finished, a single line with symbol, name and count for the rest. Row data comes from the
 * model's roles, while transcription progress, project sizes, the drop target and the running
 * rename are read from the ContentView and its model during painting, so a change there needs a
 * repaint to show. A recording's new name is committed in `setModelData`, a project's in
 * `eventFilter`.
 */
#include "Sesvira/views/main/RowDelegate.h"

#include "Sesvira/views/common/Symbols.h"
#include "Sesvira/views/main/ContentView.h"
#include "Sesvira/views/main/RowModel.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QToolTip>

#include <cstdint>

namespace Sesvira {

namespace {

// Font of the second line and the counts, 85 percent of the row's size: 10 pt becomes 8.5 pt. The
// base must be sized in points, since `pointSizeF` returns -1 for a font sized in pixels.
QFont caption(const QFont& base) {
    QFont font = base;
    font.setPointSizeF(base.pointSizeF() * 0.85);
    return font;
}

// Fades the row's own text colour instead of using a fixed grey, so it follows the palette. On a
// selection the colour stays stronger to remain readable against the highlight.
QColor secondary(const QStyleOptionViewItem& option, bool selected) {
    QColor color = option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
    color.setAlphaF(selected ? 0.85 : 0.6);
    return color;
}

bool isSelected(const QStyleOptionViewItem& option) {
    return option.state.testFlag(QStyle::State_Selected);
}

// Draws a symbol and a text; returns the x after the text.
int drawLabel(QPainter* painter, int x, const QRect& line, const QString& symbol, const QString& text,
              const QColor& color, int maxWidth = -1) {
    const int icon = line.height() - 2;
    if (!symbol.isEmpty()) {
        painter->drawPixmap(x, line.top() + 1, Symbols::drawn(symbol, color).pixmap(icon, icon));
        x += icon + 3;
    }
    const QFontMetrics metrics(painter->font());
    QString shown = text;
    if (maxWidth >= 0) {
        // `maxWidth` counts from the left edge of the line, not from `x`, so what earlier labels
        // used is taken off. With a width of 200, a line starting at 10 and `x` at 90, 120 pixels
        // remain. The default of -1 turns the cut off.
        shown = metrics.elidedText(text, Qt::ElideRight, std::max(0, maxWidth - (x - line.left())));
    }
    painter->setPen(color);
    painter->drawText(QRect(x, line.top(), metrics.horizontalAdvance(shown) + 1, line.height()),
                      Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, shown);
    // Returns the end of the text as drawn, after any cut, so that the next label can follow
    // directly.
    return x + metrics.horizontalAdvance(shown);
}

} // namespace

RowDelegate::RowDelegate(ContentView& view, QObject* parent)
    : QStyledItemDelegate(parent)
    , view_(view) {}

QString RowDelegate::dateText(const QDateTime& created) {
    const QLocale locale;
    // The locale's long date without the weekday and with the month abbreviated: "18. Dez. 2026".
    QString format = locale.dateFormat(QLocale::LongFormat);
    // Drops the day name with its comma or point and the spaces after it: "dddd, d. MMMM yyyy"
    // becomes "d. MMMM yyyy". Locales that put the day name last leave a space behind, which
    // `trimmed` removes below.
    format.remove(QRegularExpression(QStringLiteral("d{4}[,.]?\\s*")));
    format.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
    const QDateTime local = created.toLocalTime();
    return locale.toString(local.date(), format.trimmed()) + QStringLiteral(", ") +
           locale.toString(local.time(), QLocale::ShortFormat);
}

QString RowDelegate::sizeText(int64_t bytes) {
    // Zero gets its own wording; other sizes use powers of 1000 with one decimal, so 3400000 reads
    // as 3.4 MB in an English locale.
    if (bytes == 0) {
        return QStringLiteral("Null Bytes");
    }
    return QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
}

QString RowDelegate::finishingText(double progress) {
    // The cast cuts toward zero: 0.999 gives 99, so 100 does not appear before the step is
    // complete.
    return QStringLiteral("wird verarbeitet … %1 %").arg(int64_t(progress * 100));
}

QString RowDelegate::transcriptState(const QString& audio, bool hasTranscript) const {
    const AppModel& model = view_.model();
    // A running job wins over an existing transcript, so a repeated transcription shows its
    // progress. A job without a progress value yet reads as the engine loading.
    if (model.transcriptionJobs().isRunning(audio)) {
        if (const auto progress = model.transcriptionJobs().progress(audio)) {
            return QStringLiteral("transkribiert … %1 %").arg(int64_t(*progress * 100));
        }
        return QStringLiteral("Engine lädt …");
    }
    return hasTranscript ? QStringLiteral("Transkript") : QString();
}

namespace {

// Gives none for a folder that is not a project. The map of project sizes is searched with this
// same optional, none included.
std::optional<QUuid> headerProjectId(const QModelIndex& index) {
    const Folder folder = Folder::fromRaw(index.data(RowModel::FolderRole).toString());
    return folder.kind == Folder::project ? std::optional<QUuid>(folder.id) : std::nullopt;
}

} // namespace

QString RowDelegate::countText(const QModelIndex& index) const {
    QString text = QString::number(index.data(RowModel::CountRole).toInt());
    if (index.data(RowModel::ShowsSizeRole).toBool()) {
        const auto& sizes = view_.model().listing().projectSizes();
        const auto found = sizes.find(headerProjectId(index));
        // A size that is not in the map is left out and the count stands alone; with one the text
        // reads like "12 · 3.4 MB".
        if (found != sizes.end()) {
            text += QStringLiteral(" · ") + sizeText(found->second);
        }
    }
    return text;
}

QString RowDelegate::headerToolTip(const QModelIndex& index) const {
    const std::optional<QUuid> id = headerProjectId(index);
    QString path = view_.model().settings().folder();
    if (id) {
        const auto project = view_.projectById(*id);
        // A project that can no longer be found leaves the path empty rather than showing the
        // recordings folder in its place.
        path = project ? project->folder : QString();
    }
    const auto& sizes = view_.model().listing().projectSizes();
    const auto found = sizes.find(id);
    if (found != sizes.end()) {
        path += QStringLiteral(" · ") + sizeText(found->second);
    }
    return path;
}

QSize RowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const QFontMetrics body(option.font);
    const QFontMetrics small(caption(option.font));
    switch (index.data(RowModel::KindRole).toInt()) {
    case RowModel::recordingRow:
    case RowModel::finishingRow:
        // Has to match the layout in `paintRecording` and `paintFinishing`. With a body line of 16
        // and a small line of 13 this gives 41 pixels; the painted lines end at 3 + 16 + 2 + 13 =
        // 34, which leaves room for the inset at the bottom.
        return {200, 2 + body.height() + 2 + small.height() + 2 + 6};
    default:
        return {200, body.height() + 12};
    }
}

void RowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                        const QModelIndex& index) const {
    // The helpers change font, pen, brush and render hints; saving and restoring here keeps that
    // from leaking into the next row.
    painter->save();
    switch (index.data(RowModel::KindRole).toInt()) {
    case RowModel::recordingRow:
        paintRecording(painter, option, index);
        break;
    case RowModel::finishingRow:
        paintFinishing(painter, option, index);
        break;
    default:
        paintHeader(painter, option, index);
        break;
    }
    painter->restore();
}

void RowDelegate::paintRecording(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const {
    QStyleOptionViewItem background = option;
    // With text and icon removed the style draws just the background and the selection; the
    // content follows by hand.
    background.text.clear();
    background.icon = QIcon();
    QApplication::style()->drawControl(QStyle::CE_ItemViewItem, &background, painter, option.widget);

    const bool selected = isSelected(option);
    const QRect area = option.rect.adjusted(6, 3, -6, -3);
    const QFontMetrics body(option.font);
    const QRect first(area.left(), area.top(), area.width(), body.height());
    const QString audio = index.data(RowModel::AudioRole).toString();
    // While this recording is being renamed the editor lies over the first line, so the name is
    // not painted beneath it.
    if (view_.renaming() != audio) {
        painter->setFont(option.font);
        painter->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
        painter->drawText(
            first, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
            body.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, first.width()));
    }

    const QFont small = caption(option.font);
    painter->setFont(small);
    // `bottom()` of a QRect is its last pixel row, top + height - 1, so adding 3 leaves a gap of
    // two pixels.
    const QRect second(area.left(), first.bottom() + 3, area.width(), QFontMetrics(small).height());
    const QColor color = secondary(option, selected);
    int x = drawLabel(painter, second.left(), second, {},
                      dateText(index.data(RowModel::CreatedRole).toDateTime()), color) +
            6;
    const QString state = transcriptState(audio, index.data(RowModel::HasTranscriptRole).toBool());
    if (!state.isEmpty()) {
        const bool busy = view_.model().transcriptionJobs().isRunning(audio);
        x = drawLabel(painter, x, second,
                      busy ? QStringLiteral("hourglass") : QStringLiteral("text.alignleft"), state, color) +
            6;
    }
    const QString project = index.data(RowModel::ProjectNameRole).toString();
    if (!project.isEmpty()) {
        // The project comes last and is the one label on this line with a width limit, so it is
        // shortened when date and state take up the room.
        drawLabel(painter, x, second, QStringLiteral("folder"), project, color, second.width());
    }
}

void RowDelegate::paintFinishing(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const {
    const QRect area = option.rect.adjusted(6, 3, -6, -3);
    const QFontMetrics body(option.font);
    const QRect first(area.left(), area.top(), area.width(), body.height());
    const QColor color = secondary(option, false);
    painter->setPen(color);
    painter->drawText(first, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                      body.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, first.width()));
    const QFont small = caption(option.font);
    painter->setFont(small);
    const QRect second(area.left(), first.bottom() + 3, area.width(), QFontMetrics(small).height());
    const auto& finishing = view_.model().recorder().finishing();
    // Without a finishing recording the text falls back to 0 percent, so painting stays valid if
    // the step ends before the row is gone.
    drawLabel(painter, second.left(), second, QStringLiteral("hourglass"),
              finishingText(finishing ? finishing->progress : 0.0), color);
}

void RowDelegate::paintHeader(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
    const bool selected = isSelected(option);
    const bool isAll = index.data(RowModel::KindRole).toInt() == RowModel::allRow;
    const Folder folder = Folder::fromRaw(index.data(RowModel::FolderRole).toString());
    const QRect area = option.rect.adjusted(2, 1, -2, -1);

    if (selected) {
        // The selection takes precedence: a selected header keeps its normal background even while
        // a drag hovers over it.
        QStyleOptionViewItem background = option;
        background.text.clear();
        QApplication::style()->drawControl(QStyle::CE_ItemViewItem, &background, painter, option.widget);
    } else if (!isAll && view_.dropTarget() == folder) {
        QColor accent = option.palette.color(QPalette::Highlight);
        accent.setAlphaF(0.25);
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(Qt::NoPen);
        painter->setBrush(accent);
        painter->drawRoundedRect(QRectF(area), 4, 4);
    }

    const QColor text = option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
    const QColor color = secondary(option, selected);
    const QRect line = area.adjusted(4, 0, -6, 0);
    const int iconSize = 15;
    const QString symbol = isAll                          ? QStringLiteral("tray.2")
                           : folder.kind == Folder::inbox ? QStringLiteral("tray")
                                                          : QStringLiteral("folder");
    painter->drawPixmap(line.left(), line.center().y() - iconSize / 2 + 1,
                        Symbols::drawn(symbol, isAll ? text : color).pixmap(iconSize, iconSize));

    const QFont small = caption(option.font);
    // The count is measured and drawn before the name because its width decides how much room the
    // name gets. The row for all recordings shows the bare count, without a size.
    const QString count = isAll ? index.data(RowModel::CountRole).toString() : countText(index);
    const int countWidth = QFontMetrics(small).horizontalAdvance(count);
    painter->setFont(small);
    painter->setPen(color);
    painter->drawText(QRect(line.right() - countWidth, line.top(), countWidth + 1, line.height()),
                      Qt::AlignVCenter | Qt::AlignRight, count);

    int x = line.left() + iconSize + 6;
    // During a project rename the name and the marker are left out, since the editor covers that
    // place.
    const bool editing = !isAll && folder.kind == Folder::project && view_.renamingProject_ == folder.id;
    if (!editing) {
        QFont name = option.font;
        name.setWeight(isAll ? QFont::Normal : QFont::Medium);
        painter->setFont(name);
        painter->setPen(text);
        const QFontMetrics metrics(name);
        const bool target = view_.isRecordTarget(folder);
        const int markerSpace = target ? 16 : 0;
        // What remains after the count, a gap of 4 and, for the record target, 16 pixels for the
        // marker. A long name is shortened to this, and a very narrow row ends at 0 instead of a
        // negative width.
        const int room = std::max(0, line.right() - countWidth - 4 - x - markerSpace);
        const QString shown =
            metrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, room);
        painter->drawText(QRect(x, line.top(), room, line.height()), Qt::AlignVCenter | Qt::AlignLeft, shown);
        x += metrics.horizontalAdvance(shown) + 5;
        if (target) {
            const int marker = QFontMetrics(small).height() - 2;
            painter->drawPixmap(
                x, line.center().y() - marker / 2 + 1,
                Symbols::drawn(QStringLiteral("record.circle"), QColor(255, 59, 48)).pixmap(marker, marker));
        }
    }
}

bool RowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                            const QModelIndex& index) {
    // Header rows get their own tooltip with path and size; other rows and other help events go to
    // the base class.
    if (event->type() == QEvent::ToolTip && index.data(RowModel::KindRole).toInt() == RowModel::headerRow) {
        const Folder folder = Folder::fromRaw(index.data(RowModel::FolderRole).toString());
        const bool target = view_.isRecordTarget(folder);
        // The marker sits right after the name; over it the tooltip names the target.
        QString text = headerToolTip(index).toHtmlEscaped();
        if (target) {
            text = QStringLiteral("Neue Aufnahmen landen hier<br>") + text;
        }
        // The tooltip is rich text, which is why the path was escaped above: a folder name with &
        // or < would otherwise be read as markup. The `pre` style stops long paths from wrapping.
        QToolTip::showText(event->globalPos(), QStringLiteral("<p style='white-space:pre'>%1</p>").arg(text),
                           view);
        return true;
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

QWidget* RowDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&,
                                   const QModelIndex& index) const {
    const int kind = index.data(RowModel::KindRole).toInt();
    // Returning null means no editor opens, so the rows for all recordings and for the finishing
    // step cannot be renamed.
    if (kind != RowModel::recordingRow && kind != RowModel::headerRow) {
        return nullptr;
    }
    auto* edit = new QLineEdit(parent);
    edit->setAccessibleName(QStringLiteral("Name"));
    edit->setPlaceholderText(QStringLiteral("Name"));
    // `eventFilter` receives the editor but no index, so the row's kind travels with the widget.
    edit->setProperty("rowKind", kind);
    return edit;
}

void RowDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    auto* edit = static_cast<QLineEdit*>(editor);
    // The view calls this again when the row's data changes while the editor is open. The property
    // lets the first call alone fill the field; a later one would overwrite what the user has
    // typed.
    if (edit->property("filled").toBool()) {
        return;
    }
    edit->setProperty("filled", true);
    edit->setText(index.data(Qt::DisplayRole).toString());
    edit->selectAll();
}

void RowDelegate::setModelData(QWidget* editor, QAbstractItemModel*, const QModelIndex& index) const {
    if (index.data(RowModel::KindRole).toInt() != RowModel::recordingRow) {
        return; // a project's name is taken on Return only
    }
    // Reached when the view commits the editor, which for a recording includes losing the focus.
    // The audio path identifies the recording, so the commit does not depend on its row number.
    view_.commitRename(index.data(RowModel::AudioRole).toString(), static_cast<QLineEdit*>(editor)->text());
}

void RowDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                       const QModelIndex& index) const {
    const QFontMetrics body(option.font);
    if (index.data(RowModel::KindRole).toInt() == RowModel::recordingRow) {
        // Covers the first line only, with a few pixels to spare, so date and state stay visible
        // below the field.
        editor->setGeometry(option.rect.left() + 3, option.rect.top() + 1, option.rect.width() - 6,
                            body.height() + 6);
    } else {
        // The name is painted at 2 + 4 + 15 + 6 = 27 pixels from the row's left edge; starting at
        // 24 leaves the symbol visible and puts the field's text near the same place. The 40
        // pixels on the right are kept for the count.
        editor->setGeometry(option.rect.adjusted(24, 1, -40, -1));
    }
}

bool RowDelegate::eventFilter(QObject* object, QEvent* event) {
    auto* edit = qobject_cast<QLineEdit*>(object);
    if (!edit || edit->property("rowKind").toInt() != RowModel::headerRow) {
        if (edit && event->type() == QEvent::KeyPress &&
            static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            // Clears the view's rename state before the base class closes the editor, so that the
            // name is painted again. The typed text is dropped.
            view_.setRenaming(std::nullopt);
        }
        return QStyledItemDelegate::eventFilter(object, event);
    }
    // The project's field stays until Return or Escape.
    if (event->type() == QEvent::FocusOut) {
        // Skips the base filter, which would commit and close on a lost focus; false still lets
        // the field handle the event itself.
        return false;
    }
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape) {
            // The id is copied first because the member is cleared before the rename. Any repaint
            // the rename sets off then already draws the name again.
            const auto id = view_.renamingProject_;
            view_.renamingProject_.reset();
            if (id && key != Qt::Key_Escape) {
                view_.model().renameProject(*id, edit->text());
            }
            // The base filter is not reached for these keys, so the editor has to be closed here.
            // No commit is signalled, as the new name has already gone to the model.
            emit closeEditor(edit, QAbstractItemDelegate::NoHint);
            view_.repaintRows();
            return true;
        }
    }
    return QStyledItemDelegate::eventFilter(object, event);
}

} // namespace Sesvira

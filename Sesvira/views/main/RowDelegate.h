#pragma once

#include <QStyledItemDelegate>

namespace Sesvira {

class ContentView;

// Draws the rows of the main window's lists: a recording (name, date, transcript state, project),
// the recording being finished, a project or inbox header, and "Alle Aufnahmen". Names and paths
// are drawn as plain text. Edits the names of recordings and projects in place.
class RowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit RowDelegate(ContentView& view, QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    // Texts of the rows, shared with the tests.
    static QString dateText(const QDateTime& created);
    static QString sizeText(int64_t bytes);
    // The second line's transcript state: "transkribiert … n %", "Engine lädt …", "Transkript" or "".
    QString transcriptState(const QString& audio, bool hasTranscript) const;
    // "<count>" or "<count> · <size>".
    QString countText(const QModelIndex& index) const;
    QString headerToolTip(const QModelIndex& index) const;
    static QString finishingText(double progress);

protected:
    bool eventFilter(QObject* editor, QEvent* event) override;

private:
    void paintRecording(QPainter* painter, const QStyleOptionViewItem& option,
                        const QModelIndex& index) const;
    void paintFinishing(QPainter* painter, const QStyleOptionViewItem& option,
                        const QModelIndex& index) const;
    void paintHeader(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const;

    ContentView& view_;
};

} // namespace Sesvira

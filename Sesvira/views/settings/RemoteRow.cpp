/*
 * Presents the external server as one selectable entry with a mark, a line on its state and a link
 * to its settings tab. The owner pushes selection, usability and model name in through setState,
 * and the row keeps the last two, so it can rebuild its text by itself when the server address
 * changes. What a click on the mark does is left to the owner's callback.
 */
#include "Sesvira/views/settings/RemoteRow.h"

#include "Sesvira/model/AppModel.h"
#include "Sesvira/views/common/SettingsForm.h"
#include "Sesvira/views/settings/SelectionMark.h"
#include "SesviraKit/remote/RemoteAI.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace Sesvira {

using namespace SettingsForm;

RemoteRow::RemoteRow(AppModel& model, SesviraKit::RemoteAI& remote, QWidget* parent)
    : QWidget(parent)
    , model_(model)
    , remote_(remote)
    , mark_(new SelectionMark(this))
    , subtitle_(plainLabel(QString(), this))
    , setup_(linkButton(QStringLiteral("Einrichten …"), this)) {
    setObjectName(QStringLiteral("RemoteRow:remote"));
    mark_->setObjectName(QStringLiteral("RemoteRow.mark"));
    setup_->setObjectName(QStringLiteral("RemoteRow.openSetup"));
    subtitle_->setObjectName(QStringLiteral("RemoteRow.subtitle"));
    useCalloutFont(subtitle_);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->addWidget(mark_, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    QLabel* name = plainLabel(QStringLiteral("Externer Server"), this);
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    texts->addWidget(name);
    texts->addWidget(subtitle_);
    QLabel* leaves = coloured(QStringLiteral("Daten verlassen diesen Computer"), orange(), this);
    useCaptionFont(leaves);
    texts->addWidget(leaves);
    layout->addLayout(texts, 1);
    layout->addWidget(setup_, 0, Qt::AlignTop);

    connect(mark_, &QPushButton::clicked, this, [this] {
        // An empty std::function throws when called, so a row without a callback ignores the
        // click.
        if (select) {
            select();
        }
    });
    connect(setup_, &QPushButton::clicked, this, &RemoteRow::openSetup);
    connect(&remote_, &SesviraKit::RemoteAI::baseURLChanged, this, &RemoteRow::update);
}

void RemoteRow::setState(bool selected, bool usable, const QString& modelName) {
    mark_->setMarked(selected);
    usable_ = usable;
    modelName_ = modelName;
    update();
}

QString RemoteRow::subtitle(bool usable, const QString& modelName, const std::optional<QString>& host) {
    if (!usable) {
        return QStringLiteral("Noch nicht eingerichtet: Adresse und Modellname fehlen.");
    }
    // Both values go in with one arg call, so a "%2" inside a model name is not replaced.
    // "whisper-1" and "ki.example.com" give "whisper-1 auf ki.example.com"; without a host it ends
    // in "auf dem Server".
    return QStringLiteral("%1 auf %2").arg(modelName, host.value_or(QStringLiteral("dem Server")));
}

void RemoteRow::openSetup() {
    if (model_.windows().settingsTab() != SettingsTab::remote) {
        model_.windows().setSettingsTab(SettingsTab::remote);
    }
}

// Hides QWidget::update, so a call inside this class sets the text rather than asking for a
// repaint. The host is read anew each time, the other two values are those of the last setState.
void RemoteRow::update() {
    subtitle_->setText(subtitle(usable_, modelName_, remote_.serverHost()));
}

} // namespace Sesvira

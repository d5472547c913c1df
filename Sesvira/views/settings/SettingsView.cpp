#include "Sesvira/views/settings/SettingsView.h"

#include "Sesvira/model/AppModel.h"
#include "Sesvira/views/common/SettingsForm.h"
#include "Sesvira/views/common/Symbols.h"
#include "Sesvira/views/settings/EngineSettings.h"
#include "Sesvira/views/settings/GeneralSettings.h"
#include "Sesvira/views/settings/ProjectSettings.h"
#include "Sesvira/views/settings/RemoteSettings.h"
#include "Sesvira/views/settings/SettingsTabs.h"
#include "Sesvira/views/settings/TranscriptionSettings.h"
#include "SesviraKit/remote/RemoteAI.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QVBoxLayout>

namespace Sesvira {

namespace {

QWidget* makePage(SettingsTab tab, AppModel& model, SesviraKit::RemoteAI& remote) {
    switch (tab) {
    case SettingsTab::remote:
        return new RemoteSettings(model, remote);
    case SettingsTab::projects:
        return new ProjectSettings(model);
    case SettingsTab::engines:
        return new EngineSettings(model, remote);
    case SettingsTab::transcription:
        return new TranscriptionSettings(model);
    case SettingsTab::general:
        return new GeneralSettings(model);
    }
    return new QWidget;
}

} // namespace

SettingsView::SettingsView(AppModel& model, QWidget* parent)
    : SettingsView(model, SesviraKit::RemoteAI::shared(), parent) {}

SettingsView::SettingsView(AppModel& model, SesviraKit::RemoteAI& remote, QWidget* parent)
    : QDialog(parent)
    , model_(model)
    , remote_(remote)
    , tabs_(new QTabWidget(this))
    , done_(SettingsForm::button(QStringLiteral("Fertig"), this)) {
    setObjectName(QStringLiteral("SettingsView"));
    setWindowTitle(QStringLiteral("Einstellungen"));
    tabs_->setObjectName(QStringLiteral("SettingsView.tabs"));
    done_->setObjectName(QStringLiteral("SettingsView.doneButton"));

    for (SettingsTab tab : allSettingsTabs) {
        QWidget* content = makePage(tab, model_, remote_);
        content->setObjectName(QStringLiteral("SettingsView.page:") + symbol(tab));
        tabs_->addTab(SettingsForm::scrollPage(content), Symbols::icon(symbol(tab)), title(tab));
    }

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 0);
    layout->setSpacing(0);
    layout->addWidget(tabs_, 1);
    auto* bottom = new QHBoxLayout;
    bottom->setContentsMargins(0, 16, 0, 16);
    bottom->addStretch(1);
    bottom->addWidget(done_);
    layout->addLayout(bottom);

    setMinimumSize(680, 600);
    resize(720, 680);

    showTab();
    connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
        if (index >= 0 && index < int(allSettingsTabs.size())) {
            model_.windows().setSettingsTab(allSettingsTabs[size_t(index)]);
        }
    });
    connect(&model_.windows(), &Windows::settingsTabChanged, this, &SettingsView::showTab);
    connect(done_, &QPushButton::clicked, this, &QDialog::reject);
}

QWidget* SettingsView::page(SettingsTab tab) const {
    for (size_t i = 0; i < allSettingsTabs.size(); ++i) {
        if (allSettingsTabs[i] == tab) {
            auto* area = qobject_cast<QScrollArea*>(tabs_->widget(int(i)));
            return area ? area->widget() : nullptr;
        }
    }
    return nullptr;
}

void SettingsView::showTab() {
    for (size_t i = 0; i < allSettingsTabs.size(); ++i) {
        if (allSettingsTabs[i] == model_.windows().settingsTab() && tabs_->currentIndex() != int(i)) {
            tabs_->setCurrentIndex(int(i));
        }
    }
}

void SettingsView::done(int result) {
    QDialog::done(result);
    // A router closing this sheet for another one has set that one already; keep it.
    if (model_.windows().sheet() == Sheet::settings) {
        model_.windows().setSheet(std::nullopt);
    }
}

void SettingsView::keyPressEvent(QKeyEvent* event) {
    // No button of the sheet is a default action: Return does nothing here.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

} // namespace Sesvira

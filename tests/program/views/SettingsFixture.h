#pragma once

#include "MainWindowFixture.h"
#include "Sesvira/views/common/SettingsForm.h"
#include "Sesvira/views/settings/SettingsView.h"
#include "SesviraKit/remote/RemoteAI.h"
#include "support/KeyRead.h"

#include <QAbstractButton>
#include <QLabel>
#include <QTabWidget>
#include <QUuid>

#include <memory>

// A model over temporary folders, a server client with a keyring service of its own, and the
// settings sheet on top.
class SettingsTest : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        // A fixture that stored a key first keeps its service.
        if (keychainService.isEmpty()) {
            keychainService = QStringLiteral("com.kestrova.sesvira.test-") +
                              QUuid::createUuid().toString(QUuid::WithoutBraces);
        }
        remote = std::make_unique<SesviraKit::RemoteAI>(nullptr, keychainService);
        ASSERT_TRUE(SesviraTest::waitForKeyRead(*remote));
    }

    void TearDown() override {
        view.reset();
        remote.reset();
        MainWindowTest::TearDown();
    }

    Sesvira::SettingsView& openView() {
        if (!model) {
            start();
        }
        view = std::make_unique<Sesvira::SettingsView>(*model, *remote);
        view->show();
        QCoreApplication::processEvents();
        return *view;
    }

    template <typename Page> Page& page(Sesvira::SettingsTab tab) {
        auto* widget = qobject_cast<Page*>(view->page(tab));
        EXPECT_NE(widget, nullptr);
        return *widget;
    }

    // The visible texts of the labels below `widget`, in creation order.
    static QStringList visibleTexts(const QWidget* widget) {
        QStringList texts;
        for (const QLabel* label : widget->findChildren<QLabel*>()) {
            if (label->isVisibleTo(widget->window()) && !label->text().isEmpty()) {
                texts << label->text();
            }
        }
        return texts;
    }

    static QAbstractButton* buttonWithText(const QList<QAbstractButton*>& buttons, const QString& text) {
        for (QAbstractButton* button : buttons) {
            if (button->text() == text) {
                return button;
            }
        }
        return nullptr;
    }

    QString keychainService;
    std::unique_ptr<SesviraKit::RemoteAI> remote;
    std::unique_ptr<Sesvira::SettingsView> view;
};

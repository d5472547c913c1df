#pragma once

#include "Sesvira/model/AppModel.h"
#include "Sesvira/recording/MeetingSources.h"
#include "Sesvira/shell/Panels.h"
#include "SesviraKit/core/AppSupport.h"
#include "support/WaitUntil.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>

// Meeting sources whose answers the test sets; no sound server, no X display.
class ScriptedMeetingSources final : public Sesvira::MeetingSources {
public:
    QStringList audioInputApps() override {
        std::lock_guard lock(mutex);
        return inputs;
    }
    bool titlesAvailable() override { return false; }
    QStringList windowTitles(const Sesvira::MeetingApp&) override { return {}; }

    void setInputs(const QStringList& value) {
        std::lock_guard lock(mutex);
        inputs = value;
    }

private:
    std::mutex mutex;
    QStringList inputs;
};

// The model's imports copy in the background: waits until the last request is done.
inline bool importsDone(Sesvira::AppModel& model) {
    return waitUntil([&] { return !model.imports().progress(); }, 60000);
}

inline QSettings appSettings() {
    return QSettings(QStringLiteral("Kestrova"), QStringLiteral("Sesvira"));
}

// Fresh settings and application-support folder for every test; the recordings folder in a
// temporary folder unless the test leaves "folder" out on purpose. The model comes with the shell's
// consent and notes panels, as in the program.
class AppModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        QSettings settings = appSettings();
        settings.clear();
        settings.sync();
        QDir(SesviraKit::AppSupport::folder()).removeRecursively();
        QDir().mkpath(SesviraKit::AppSupport::folder());
        sources = std::make_shared<ScriptedMeetingSources>();
    }

    void TearDown() override {
        panels.reset();
        model.reset();
        QSettings settings = appSettings();
        settings.clear();
    }

    QString path(const QString& name) const { return temp.filePath(name); }

    // The recordings folder "<temp>/Aufnahmen", stored before the model starts.
    void useTempFolder() {
        QSettings settings = appSettings();
        settings.setValue(QStringLiteral("folder"), path(QStringLiteral("Aufnahmen")));
    }

    Sesvira::AppModel& start(Sesvira::ModelServices services = {}) {
        if (!services.meetingSources) {
            services.meetingSources = sources;
        }
        panels.reset();
        model = std::make_unique<Sesvira::AppModel>(std::move(services));
        panels = std::make_unique<Sesvira::Panels>(*model);
        return *model;
    }

    QTemporaryDir temp;
    std::shared_ptr<ScriptedMeetingSources> sources;
    std::unique_ptr<Sesvira::AppModel> model;
    std::unique_ptr<Sesvira::Panels> panels;
};

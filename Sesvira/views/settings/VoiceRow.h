#pragma once

#include <QUuid>
#include <QWidget>

#include <cstdint>

class QLabel;
class QPushButton;

namespace SesviraKit {
struct Voice;
}

namespace Sesvira {

class AppModel;
namespace SettingsForm {
class SubmitField;
}

// One known voice: its name (Return renames), its number of recordings and "Stimme vergessen".
class VoiceRow : public QWidget {
    Q_OBJECT
public:
    VoiceRow(AppModel& model, const SesviraKit::Voice& voice, QWidget* parent = nullptr);

    const QUuid& voiceID() const { return id_; }
    void setVoice(const SesviraKit::Voice& voice);

    // "1 Aufnahme", else "<n> Aufnahmen".
    static QString samplesText(int64_t samples);

    void rename();
    void forget();

    SettingsForm::SubmitField* nameField() const { return name_; }
    QLabel* samplesLabel() const { return samples_; }
    QPushButton* forgetButton() const { return forget_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    AppModel& model_;
    QUuid id_;
    QString storedName_;
    SettingsForm::SubmitField* name_;
    QLabel* samples_;
    QPushButton* forget_;
};

} // namespace Sesvira

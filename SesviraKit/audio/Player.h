#pragma once

#include "SesviraKit/audio/AudioPlayback.h"
#include "SesviraKit/audio/Waveform.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace SesviraKit {

// The playback model of the recording shown in the detail pane: position, length, play state,
// waveform bars and solo playback of one speaker's passages. Lives on the main thread.
class Player : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString path READ path NOTIFY pathChanged)
    Q_PROPERTY(double duration READ duration NOTIFY durationChanged)
    Q_PROPERTY(double currentTime READ currentTime NOTIFY currentTimeChanged)
    Q_PROPERTY(bool isPlaying READ isPlaying NOTIFY isPlayingChanged)
    Q_PROPERTY(bool loadingPeaks READ loadingPeaks NOTIFY loadingPeaksChanged)
    Q_PROPERTY(QString soloSpeaker READ soloSpeakerText NOTIFY soloSpeakerChanged)

public:
    using Range = std::pair<double, double>; // closed range in seconds

    // What the background load uses; tests swap in their own.
    struct Services {
        std::function<std::unique_ptr<AudioPlayback>(const QString&)> openPlayback = &AudioPlayback::open;
        // Uncached by default: where the cache lies is the library's knowledge, which passes its own.
        std::function<std::optional<Waveform::Entry>(const QString&)> loadWaveform = [](const QString& path) {
            return Waveform::load(path, QString());
        };
    };

    explicit Player(QObject* parent = nullptr);
    Player(Services services, QObject* parent = nullptr);
    ~Player() override;

    QString path() const { return path_.value_or(QString()); }
    double duration() const { return duration_; }
    double currentTime() const { return currentTime_; }
    bool isPlaying() const { return isPlaying_; }
    const std::vector<float>& peaks() const { return peaks_; }
    bool loadingPeaks() const { return loadingPeaks_; }
    const std::optional<QString>& soloSpeaker() const { return soloSpeaker_; }
    QString soloSpeakerText() const { return soloSpeaker_.value_or(QString()); }
    const std::vector<Range>& soloRanges() const { return soloRanges_; }
    bool hasAudioPlayer() const { return player_ != nullptr; }

    void load(const QString& path);
    void unload();
    void toggle();
    void play();
    void pause();
    void playSolo(const QString& speaker, const std::vector<Range>& ranges);
    void seek(double time);
    void skip(double delta);
    void tick();

    static std::vector<Range> mergeRanges(std::vector<Range> ranges, double gap);

    // Bars computed this run, by audio file; never emptied.
    static QHash<QString, Waveform::Entry>& peakCache();

Q_SIGNALS:
    void pathChanged();
    void durationChanged();
    void currentTimeChanged();
    void isPlayingChanged();
    void peaksChanged();
    void loadingPeaksChanged();
    void soloSpeakerChanged();

private:
    void setDuration(double value);
    void setCurrentTime(double value);
    void setIsPlaying(bool value);
    void setPeaks(std::vector<float> value);
    void setLoadingPeaks(bool value);
    void setSoloSpeaker(std::optional<QString> value);
    void setPath(std::optional<QString> value);
    void stopTimer();
    void applyLoad(const QString& path, bool keptEntry, std::shared_ptr<AudioPlayback> playback,
                   std::optional<Waveform::Entry> entry);

    Services services_;
    std::optional<QString> path_;
    double duration_ = 0;
    double currentTime_ = 0;
    bool isPlaying_ = false;
    std::vector<float> peaks_;
    bool loadingPeaks_ = false;
    std::optional<QString> soloSpeaker_;

    std::shared_ptr<AudioPlayback> player_;
    QTimer timer_;
    std::vector<Range> soloRanges_;
};

} // namespace SesviraKit

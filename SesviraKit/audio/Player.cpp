#include "SesviraKit/audio/Player.h"

#include <QCoreApplication>
#include <QThreadPool>

#include <algorithm>
#include <cmath>

namespace SesviraKit {

Player::Player(QObject* parent)
    : Player(Services{}, parent) {}

Player::Player(Services services, QObject* parent)
    : QObject(parent)
    , services_(std::move(services)) {
    timer_.setInterval(50);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &Player::tick);
}

Player::~Player() {
    if (player_) {
        player_->pause();
    }
}

QHash<QString, Waveform::Entry>& Player::peakCache() {
    static QHash<QString, Waveform::Entry> cache;
    return cache;
}

void Player::load(const QString& path) {
    if (path_ && *path_ == path) {
        return;
    }
    unload();
    setPath(path);
    setPeaks({});
    setDuration(0);
    setCurrentTime(0);

    std::optional<Waveform::Entry> kept;
    const auto cached = peakCache().constFind(path);
    if (cached != peakCache().constEnd() && Waveform::isFresh(*cached, path)) {
        kept = *cached;
    }
    if (kept) {
        setPeaks(kept->peaks);
        setLoadingPeaks(false);
    } else {
        setLoadingPeaks(true);
    }

    // Opening and decoding never happen on the main thread; an older task is not cancelled, it
    // only publishes while its file is still the loaded one.
    QPointer<Player> self(this);
    const bool keptEntry = kept.has_value();
    Services services = services_;
    QThreadPool::globalInstance()->start([self, path, keptEntry, services] {
        std::shared_ptr<AudioPlayback> playback = services.openPlayback(path);
        if (playback) {
            playback->prepareToPlay();
        }
        std::optional<Waveform::Entry> entry;
        if (!keptEntry) {
            entry = services.loadWaveform(path);
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, path, keptEntry, playback, entry]() mutable {
                if (entry) {
                    peakCache().insert(path, *entry);
                }
                if (self) {
                    self->applyLoad(path, keptEntry, std::move(playback), std::move(entry));
                }
            },
            Qt::QueuedConnection);
    });
}

void Player::applyLoad(const QString& path, bool keptEntry, std::shared_ptr<AudioPlayback> playback,
                       std::optional<Waveform::Entry> entry) {
    if (!path_ || *path_ != path) {
        return;
    }
    player_ = std::move(playback);
    setDuration(player_ ? player_->duration() : 0);
    if (!keptEntry) {
        setPeaks(entry ? entry->peaks : std::vector<float>{});
        setLoadingPeaks(false);
    }
}

void Player::unload() {
    pause();
    player_.reset();
    setPath(std::nullopt);
}

void Player::toggle() {
    if (!player_) {
        return;
    }
    if (player_->isPlaying()) {
        pause();
    } else {
        play();
    }
}

void Player::play() {
    if (!player_) {
        return;
    }
    player_->play();
    setIsPlaying(true);
    timer_.start();
}

void Player::pause() {
    if (player_) {
        player_->pause();
    }
    setIsPlaying(false);
    setSoloSpeaker(std::nullopt);
    soloRanges_.clear();
    stopTimer();
}

void Player::stopTimer() {
    timer_.stop();
}

void Player::tick() {
    if (!player_) {
        return;
    }
    setCurrentTime(player_->currentTime());
    if (soloSpeaker_) {
        if (soloRanges_.empty()) {
            pause();
            return;
        }
        while (currentTime_ >= soloRanges_.front().second) {
            soloRanges_.erase(soloRanges_.begin());
            if (soloRanges_.empty()) {
                pause();
                return;
            }
        }
        const double start = soloRanges_.front().first;
        if (currentTime_ < start - 0.05) {
            player_->setCurrentTime(start);
            setCurrentTime(start);
        }
    }
    if (!player_->isPlaying()) {
        // The end of the file: the audio player has stopped by itself.
        setIsPlaying(false);
        setSoloSpeaker(std::nullopt);
        soloRanges_.clear();
        stopTimer();
    }
}

void Player::playSolo(const QString& speaker, const std::vector<Range>& ranges) {
    std::vector<Range> merged = mergeRanges(ranges, 1.0);
    if (merged.empty() || !player_) {
        return;
    }
    setSoloSpeaker(speaker);
    soloRanges_ = std::move(merged);
    player_->setCurrentTime(std::clamp(soloRanges_.front().first, 0.0, std::max(0.0, duration_)));
    setCurrentTime(player_->currentTime());
    play();
}

std::vector<Player::Range> Player::mergeRanges(std::vector<Range> ranges, double gap) {
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const Range& a, const Range& b) { return a.first < b.first; });
    std::vector<Range> merged;
    for (const Range& range : ranges) {
        if (!merged.empty() && range.first - merged.back().second < gap) {
            merged.back().second = std::max(merged.back().second, range.second);
        } else {
            merged.push_back(range);
        }
    }
    return merged;
}

void Player::seek(double time) {
    if (!player_) {
        return;
    }
    setSoloSpeaker(std::nullopt);
    soloRanges_.clear();
    double target = std::isnan(time) ? 0.0 : std::min(duration_, time);
    target = std::max(0.0, target);
    player_->setCurrentTime(target);
    setCurrentTime(player_->currentTime());
}

void Player::skip(double delta) {
    seek(currentTime_ + delta);
}

void Player::setPath(std::optional<QString> value) {
    if (path_ != value) {
        path_ = std::move(value);
        Q_EMIT pathChanged();
    }
}

void Player::setDuration(double value) {
    if (duration_ != value) {
        duration_ = value;
        Q_EMIT durationChanged();
    }
}

void Player::setCurrentTime(double value) {
    if (currentTime_ != value) {
        currentTime_ = value;
        Q_EMIT currentTimeChanged();
    }
}

void Player::setIsPlaying(bool value) {
    if (isPlaying_ != value) {
        isPlaying_ = value;
        Q_EMIT isPlayingChanged();
    }
}

void Player::setPeaks(std::vector<float> value) {
    if (peaks_ != value) {
        peaks_ = std::move(value);
        Q_EMIT peaksChanged();
    }
}

void Player::setLoadingPeaks(bool value) {
    if (loadingPeaks_ != value) {
        loadingPeaks_ = value;
        Q_EMIT loadingPeaksChanged();
    }
}

void Player::setSoloSpeaker(std::optional<QString> value) {
    if (soloSpeaker_ != value) {
        soloSpeaker_ = std::move(value);
        Q_EMIT soloSpeakerChanged();
    }
}

} // namespace SesviraKit

#pragma once

#include "SesviraKit/platform/pulse/PulseRecordStream.h"

#include <QStringList>
#include <QTest>

#include <atomic>
#include <memory>
#include <vector>

// A fresh null sink renders in blocks of up to two seconds until some stream asks for a short latency;
// the first sound then comes late. Tests that time audio first let a low-latency recording of each
// monitor run until data flows, and keep it running.
class SinkPrimer {
public:
    SinkPrimer(SesviraKit::Pulse::Context& context, const QStringList& monitors) {
        for (const QString& monitor : monitors) {
            // In the monitor's own format, so that the sink keeps its rate.
            const auto device = context.source(monitor);
            const SesviraKit::Pulse::SampleSpec spec =
                device ? device->sampleSpec : SesviraKit::Pulse::SampleSpec{48000, 1};
            auto counter = std::make_unique<std::atomic<int>>(0);
            auto* count = counter.get();
            auto stream = std::make_unique<SesviraKit::Pulse::RecordStream>(
                context,
                SesviraKit::Pulse::RecordStream::Options{monitor, QStringLiteral("Grundlast"), spec, 128},
                [count](const float*, uint32_t, uint64_t) { ++*count; });
            stream->start();
            counters_.push_back(std::move(counter));
            streams_.push_back(std::move(stream));
        }
    }

    bool waitUntilFlowing(int milliseconds = 5000) {
        return QTest::qWaitFor(
            [this] {
                for (const auto& count : counters_) {
                    if (count->load() < 4) {
                        return false;
                    }
                }
                return true;
            },
            milliseconds);
    }

private:
    std::vector<std::unique_ptr<std::atomic<int>>> counters_;
    std::vector<std::unique_ptr<SesviraKit::Pulse::RecordStream>> streams_;
};

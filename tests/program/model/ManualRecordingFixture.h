#pragma once

#include "support/AppModelFixture.h"
#include "support/TestEnvironment.h"

// A model on the test sound server that records only when a test says so: no automatic recording,
// no transcription afterwards, no notes window.
class ManualRecordingTest : public AppModelTest {
protected:
    void SetUp() override {
        AppModelTest::SetUp();
        SV_REQUIRE_SERVICE(SesviraTest::pulseAudioMissing());
        useTempFolder();
        appSettings().setValue(QStringLiteral("autoTranscribe"), false);
        appSettings().setValue(QStringLiteral("autoRecord"), false);
        appSettings().setValue(QStringLiteral("notesOnRecord"), false);
    }
};

#include "SesviraKit/core/AppSupport.h"
#include "SesviraKit/core/JsonCoding.h"
#include "SesviraKit/core/SesviraError.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>

using namespace SesviraKit;

TEST(AppSupport, FolderIsInTheTestsOwnDataFolder) {
    const QString data = qEnvironmentVariable("XDG_DATA_HOME");
    ASSERT_FALSE(data.isEmpty());
    EXPECT_EQ(AppSupport::folder(), data + QStringLiteral("/Sesvira"));
}

TEST(AppSupport, RoundTripKeepsDatesToTheSecondAndSortsKeys) {
    QTemporaryDir dir;
    const QDateTime when = QDateTime(QDate(2024, 3, 31), QTime(23, 59, 58, 750), Qt::UTC);
    QJsonObject object;
    object.insert(QStringLiteral("zeta"), 1);
    object.insert(QStringLiteral("alpha"), QJsonObject{{QStringLiteral("y"), 2}, {QStringLiteral("b"), 3}});
    object.insert(QStringLiteral("created"), Json::dateValue(when));
    const QString path = dir.filePath(QStringLiteral("x.json"));
    AppSupport::writeJSON(path, object);

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    EXPECT_LT(text.indexOf("\"alpha\""), text.indexOf("\"created\""));
    EXPECT_LT(text.indexOf("\"created\""), text.indexOf("\"zeta\""));
    EXPECT_LT(text.indexOf("\"b\""), text.indexOf("\"y\""));
    EXPECT_TRUE(text.contains("\"2024-03-31T23:59:58Z\""));
    EXPECT_TRUE(text.contains('\n')); // pretty-printed

    const auto back = AppSupport::readJSON(path);
    ASSERT_TRUE(back.has_value());
    const QDateTime read = Json::requireDate(back->toObject(), "created");
    EXPECT_EQ(read.toSecsSinceEpoch(), when.toSecsSinceEpoch());
    EXPECT_EQ(read.time().msec(), 0);
}

TEST(AppSupport, DateDecoderAcceptsOnlyTheInternetForm) {
    const struct {
        const char* text;
        bool accepted;
        qint64 epoch;
    } cases[] = {
        {"2024-01-02T03:04:05Z", true, 1704164645}, {"2024-01-02T04:04:05+01:00", true, 1704164645},
        {"2024-01-02T03:04:05.250Z", false, 0},     {"2024-01-02 03:04:05Z", false, 0},
        {"2024-01-02T03:04:05", false, 0},          {"2024-13-02T03:04:05Z", false, 0},
        {"2024-02-30T03:04:05Z", false, 0},         {"", false, 0},
    };
    for (const auto& c : cases) {
        const auto date = AppSupport::decodeDate(QString::fromLatin1(c.text));
        EXPECT_EQ(date.has_value(), c.accepted) << c.text;
        if (date && c.accepted) {
            EXPECT_EQ(date->toSecsSinceEpoch(), c.epoch) << c.text;
        }
    }
}

TEST(AppSupport, NonFiniteNumbersAreNotWritten) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("n.json"));
    EXPECT_THROW(AppSupport::writeJSON(path, QJsonObject{{QStringLiteral("x"), std::nan("")}}), SesviraError);
    EXPECT_THROW(AppSupport::encode(QJsonArray{QJsonObject{{QStringLiteral("y"), INFINITY}}}), SesviraError);
    EXPECT_FALSE(QFile::exists(path));
}

TEST(AppSupport, FailedWriteKeepsThePreviousFile) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("keep.json"));
    AppSupport::writeJSON(path, QJsonObject{{QStringLiteral("v"), 1}});
    EXPECT_THROW(AppSupport::writeJSON(path, QJsonObject{{QStringLiteral("v"), NAN}}), SesviraError);
    EXPECT_EQ(AppSupport::readJSON(path)->toObject().value(QStringLiteral("v")).toInt(), 1);
    EXPECT_THROW(AppSupport::writeJSON(dir.filePath(QStringLiteral("missing/x.json")), QJsonObject{}),
                 SesviraError);
}

TEST(AppSupport, ReaderTreatsBadFilesAsAbsent) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bad.json"));
    EXPECT_FALSE(AppSupport::readJSON(path).has_value());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("{\"a\": [1, 2");
    file.close();
    EXPECT_FALSE(AppSupport::readJSON(path).has_value());
}

TEST(JsonCoding, StrictReadingOfMembers) {
    const QJsonObject o = AppSupport::decode(R"({"s":"x","n":1.5,"i":3,"b":true,"null":null,
        "u":"0f8fad5b-d9cb-469f-a165-70867728950e","bad":"nope","inf":"x"})")
                              .toObject();
    EXPECT_EQ(Json::requireString(o, "s"), QStringLiteral("x"));
    EXPECT_EQ(Json::requireDouble(o, "n"), 1.5);
    EXPECT_EQ(Json::requireInt(o, "i"), 3);
    EXPECT_THROW(Json::requireInt(o, "n"), Json::DecodeError);
    EXPECT_TRUE(Json::requireBool(o, "b"));
    EXPECT_THROW(Json::requireString(o, "missing"), Json::DecodeError);
    EXPECT_THROW(Json::requireString(o, "null"), Json::DecodeError);
    EXPECT_FALSE(Json::optionalString(o, "null").has_value());
    EXPECT_FALSE(Json::optionalDouble(o, "missing").has_value());
    EXPECT_THROW(Json::optionalDouble(o, "s"), Json::DecodeError);
    EXPECT_EQ(Json::uuidText(Json::requireUUID(o, "u")),
              QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E"));
    EXPECT_THROW(Json::requireUUID(o, "bad"), Json::DecodeError);
}

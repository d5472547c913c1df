/*
 * Collects named float tensors and serialises them as an eight-byte header length, a JSON header
 * and the raw values. Adding a name again replaces its tensor, so a test can alter a model with
 * add() and remove() before calling bytes(). The shape is not compared with the number of values;
 * the caller keeps them consistent.
 */
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace SesviraTest {

// A float32 .safetensors file in the real layout, built in memory.
class TinySafetensors {
public:
    void add(const std::string& name, std::vector<int64_t> shape, std::vector<float> values) {
        tensors_[name] = {std::move(shape), std::move(values)};
    }
    void remove(const std::string& name) { tensors_.erase(name); }

    QByteArray bytes() const {
        QJsonObject header;
        QByteArray data;
        for (const auto& [name, tensor] : tensors_) {
            QJsonArray shape;
            for (int64_t d : tensor.shape) {
                shape.append(qint64(d));
            }
            // Offsets count from the start of the data section, not of the file: tensors of 3 and
            // 2 floats get [0, 12] and [12, 20].
            const qint64 begin = data.size();
            data.append(reinterpret_cast<const char*>(tensor.values.data()),
                        qsizetype(tensor.values.size() * sizeof(float)));
            header.insert(QString::fromStdString(name),
                          QJsonObject{{"dtype", "F32"},
                                      {"shape", shape},
                                      {"data_offsets", QJsonArray{begin, qint64(data.size())}}});
        }
        QByteArray json = QJsonDocument(header).toJson(QJsonDocument::Compact);
        // Trailing spaces keep the JSON valid and align the data to 8 bytes: a 61-byte header
        // grows to 64, so the values start at byte 72.
        while (json.size() % 8 != 0) {
            json.append(' ');
        }
        QByteArray out(8, '\0');
        const uint64_t length = uint64_t(json.size());
        std::memcpy(out.data(), &length, 8);
        return out + json + data;
    }

private:
    struct Tensor {
        std::vector<int64_t> shape;
        std::vector<float> values;
    };
    std::map<std::string, Tensor> tensors_;
};

} // namespace SesviraTest

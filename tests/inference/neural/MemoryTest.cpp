#include "SesviraKit/inference/neural/Memory.h"
#include "SesviraKit/inference/neural/SafetensorsFile.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include <unistd.h>

using namespace SesviraKit;

namespace {

// Whether each page of [data, data + pages · page size) is in the process's page tables (the
// present bit of /proc/self/pagemap), not whether the file's page is cached somewhere.
std::vector<bool> presentPages(const std::byte* data, size_t pages) {
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    std::vector<bool> present;
    FILE* map = std::fopen("/proc/self/pagemap", "rb");
    if (!map)
        return present;
    for (size_t p = 0; p < pages; ++p) {
        uint64_t entry = 0;
        if (std::fseek(map, long((uintptr_t(data) / page + p) * 8), SEEK_SET) != 0 ||
            std::fread(&entry, 8, 1, map) != 1)
            break;
        present.push_back((entry >> 63) & 1);
    }
    std::fclose(map);
    return present;
}

} // namespace

TEST(Memory, mappedPagesWhollyInsideTheRangeLeaveTheProcessAndReadBackUnchanged) {
    const size_t page = size_t(::sysconf(_SC_PAGESIZE)), pages = 12;
    // One byte tensor of twelve pages, its data starting where the mapping's page starts.
    QByteArray header = QByteArray(R"({"t":{"dtype":"U8","shape":[)") +
                        QByteArray::number(qulonglong(pages * page)) + R"(],"data_offsets":[0,)" +
                        QByteArray::number(qulonglong(pages * page)) + "]}}";
    header += QByteArray(qsizetype(page - 8 - size_t(header.size()) % page), ' ');
    QByteArray data(qsizetype(pages * page), '\0');
    for (qsizetype i = 0; i < data.size(); ++i)
        data[i] = char(i * 7 + i / 4096);
    QByteArray bytes(8, '\0');
    for (int i = 0; i < 8; ++i)
        bytes[i] = char((uint64_t(header.size()) >> (8 * i)) & 0xff);
    QTemporaryDir dir;
    QFile file(dir.filePath("model.safetensors"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes + header + data);
    file.close();

    const SafetensorsFile model = SafetensorsFile::open(file.fileName());
    const SafetensorsFile::Tensor& tensor = model.tensors().at("t");
    ASSERT_EQ(uintptr_t(tensor.data) % page, 0u);
    unsigned sum = 0;
    for (size_t i = 0; i < tensor.bytes; i += page)
        sum += unsigned(tensor.data[i]);
    ASSERT_EQ(presentPages(tensor.data, pages), std::vector<bool>(pages, true)) << sum;

    // From the middle of page 1 to the middle of page 10: pages 2–9 go, the partly covered stay.
    Neural::releaseMappedPages(tensor.data + page + 100, 9 * page);
    std::vector<bool> expected(pages, true);
    for (size_t p = 2; p < 10; ++p)
        expected[p] = false;
    EXPECT_EQ(presentPages(tensor.data, pages), expected);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(tensor.data), qsizetype(tensor.bytes)), data);

    // Less than a page inside one page gives nothing back.
    Neural::releaseMappedPages(tensor.data + 10, page - 20);
    EXPECT_TRUE(presentPages(tensor.data, 1).at(0));
}

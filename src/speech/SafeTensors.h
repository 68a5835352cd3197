#pragma once

#include "common/Expected.h"

#include <QFile>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra {

// One tensor of a safetensors file: where its bytes lie in the mapped file, and what they are.
struct TensorView
{
    std::string dtype; // "F32", "F16", "I64", …
    std::vector<std::int64_t> shape;
    const std::byte *data = nullptr;
    std::size_t bytes = 0;

    std::int64_t elements() const;
    const float *floats() const { return reinterpret_cast<const float *>(data); }
};

using TensorTable = std::map<std::string, TensorView, std::less<>>;

// A safetensors file, memory-mapped and read in place: 8 bytes of little-endian header length, a JSON header
// (name → dtype, shape, byte offsets into the data that follows), then the tensors' bytes. Everything the
// header says is checked against the file before a view is handed out, so a truncated or forged file is an
// error, never a read outside the mapping.
class SafeTensors
{
public:
    static Expected<std::unique_ptr<SafeTensors>, std::string> open(const std::filesystem::path &file);

    // The header alone, for files already in memory (and for the fuzzer): the views point into bytes, which
    // must outlive them.
    static Expected<TensorTable, std::string> parse(const std::byte *bytes, std::size_t size);

    const TensorView *find(std::string_view name) const;
    const TensorTable &tensors() const { return m_tensors; }
    std::size_t fileSize() const { return m_size; }

private:
    SafeTensors() = default;

    QFile m_file;
    std::size_t m_size = 0;
    TensorTable m_tensors;
};

} // namespace nuvra

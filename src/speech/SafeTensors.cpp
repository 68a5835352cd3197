#include "speech/SafeTensors.h"

#include <nlohmann/json.hpp>

#include <limits>

namespace nuvra {

namespace {

// The safetensors format's own bound: a larger header is not a model we could have written.
constexpr std::uint64_t maximumHeaderBytes = 100u * 1024 * 1024;

int dtypeBytes(const std::string &dtype)
{
    static const std::map<std::string, int, std::less<>> sizes{
        {"F64", 8}, {"F32", 4}, {"F16", 2},  {"BF16", 2}, {"I64", 8}, {"I32", 4}, {"I16", 2},
        {"I8", 1},  {"U8", 1},  {"BOOL", 1}, {"U16", 2},  {"U32", 4}, {"U64", 8}};
    const auto found = sizes.find(dtype);
    return found == sizes.end() ? 0 : found->second;
}

std::string describe(const std::string &name, const std::string &problem)
{
    return "o tensor “" + name + "” " + problem;
}

} // namespace

std::int64_t TensorView::elements() const
{
    std::int64_t count = 1;
    for (const std::int64_t extent : shape)
        count *= extent;
    return count;
}

Expected<TensorTable, std::string> SafeTensors::parse(const std::byte *bytes, std::size_t size)
{
    if (size < 8)
        return unexpected(std::string("o arquivo é curto demais para ser um safetensors"));
    std::uint64_t headerBytes = 0;
    for (int i = 7; i >= 0; --i)
        headerBytes = (headerBytes << 8) | std::to_integer<std::uint64_t>(bytes[i]);
    if (headerBytes == 0 || headerBytes > maximumHeaderBytes)
        return unexpected("o cabeçalho diz ter " + std::to_string(headerBytes) +
                          " bytes: não é um arquivo safetensors");
    if (headerBytes > size - 8)
        return unexpected(std::string("o arquivo está truncado: termina dentro do cabeçalho"));

    const char *headerText = reinterpret_cast<const char *>(bytes + 8);
    const nlohmann::json header = nlohmann::json::parse(headerText, headerText + headerBytes, nullptr, false);
    if (header.is_discarded() || !header.is_object())
        return unexpected(std::string("o cabeçalho não é um objeto JSON válido"));

    const std::size_t dataStart = 8 + static_cast<std::size_t>(headerBytes);
    const std::size_t dataBytes = size - dataStart;
    TensorTable tensors;
    for (const auto &[name, entry] : header.items()) {
        if (name == "__metadata__")
            continue;
        if (!entry.is_object())
            return unexpected(describe(name, "não é um objeto"));
        const auto dtype = entry.find("dtype");
        const auto shape = entry.find("shape");
        const auto offsets = entry.find("data_offsets");
        if (dtype == entry.end() || !dtype->is_string() || shape == entry.end() || !shape->is_array() ||
            offsets == entry.end() || !offsets->is_array() || offsets->size() != 2)
            return unexpected(describe(name, "não tem dtype, shape e data_offsets"));

        TensorView view;
        view.dtype = dtype->get<std::string>();
        const int elementBytes = dtypeBytes(view.dtype);
        if (elementBytes == 0)
            return unexpected(describe(name, "tem um tipo desconhecido (" + view.dtype + ")"));

        // The element count is built with an overflow check: a forged shape must not wrap to a small size.
        std::uint64_t elements = 1;
        for (const auto &extent : *shape) {
            if (!extent.is_number_unsigned())
                return unexpected(describe(name, "tem uma dimensão que não é um inteiro positivo"));
            const std::uint64_t value = extent.get<std::uint64_t>();
            if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
                (value != 0 && elements > std::numeric_limits<std::uint64_t>::max() / value))
                return unexpected(describe(name, "tem dimensões grandes demais"));
            elements *= value;
            view.shape.push_back(static_cast<std::int64_t>(value));
        }
        if (!(*offsets)[0].is_number_unsigned() || !(*offsets)[1].is_number_unsigned())
            return unexpected(describe(name, "tem data_offsets que não são inteiros positivos"));
        const std::uint64_t begin = (*offsets)[0].get<std::uint64_t>();
        const std::uint64_t end = (*offsets)[1].get<std::uint64_t>();
        if (begin > end || end > dataBytes)
            return unexpected(describe(name, "está fora do arquivo: o arquivo está truncado"));
        if (elements > std::numeric_limits<std::uint64_t>::max() / elementBytes ||
            end - begin != elements * elementBytes)
            return unexpected(describe(name, "não tem o tamanho que a forma dele pede"));
        if ((dataStart + begin) % elementBytes != 0)
            return unexpected(describe(name, "não está alinhado no arquivo"));
        view.data = bytes + dataStart + begin;
        view.bytes = static_cast<std::size_t>(end - begin);
        tensors.emplace(name, std::move(view));
    }
    return tensors;
}

Expected<std::unique_ptr<SafeTensors>, std::string> SafeTensors::open(const std::filesystem::path &file)
{
    std::unique_ptr<SafeTensors> tensors(new SafeTensors);
    tensors->m_file.setFileName(QString::fromStdString(file.string()));
    if (!tensors->m_file.open(QIODevice::ReadOnly))
        return unexpected(std::string(tensors->m_file.exists() ? "não pode ser lido" : "não existe"));
    const qint64 size = tensors->m_file.size();
    if (size < 8)
        return unexpected(std::string("é curto demais para ser um safetensors"));
    // The mapping is read-only and private: the weights are paged in from the file, never copied.
    uchar *mapped = tensors->m_file.map(0, size);
    if (!mapped)
        return unexpected("não pode ser mapeado na memória (" + tensors->m_file.errorString().toStdString() +
                          ")");
    tensors->m_size = static_cast<std::size_t>(size);
    auto table = parse(reinterpret_cast<const std::byte *>(mapped), tensors->m_size);
    if (!table)
        return unexpected(std::move(table).error());
    tensors->m_tensors = std::move(table).value();
    return tensors;
}

const TensorView *SafeTensors::find(std::string_view name) const
{
    const auto found = m_tensors.find(name);
    return found == m_tensors.end() ? nullptr : &found->second;
}

} // namespace nuvra

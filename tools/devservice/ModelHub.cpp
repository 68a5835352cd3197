#include "ModelHub.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>

namespace nuvra::dev {

namespace fs = std::filesystem;

namespace {

// The hub keeps files of this size and more in LFS, whatever their name.
constexpr std::uintmax_t lfsThreshold = 10 * 1024 * 1024;
constexpr std::size_t sendBlock = 64 * 1024;

std::string hex(const unsigned char *bytes, unsigned length)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// sha256 of the content, and the git blob id: sha1 of "blob <size>\0" and the content.
std::pair<std::string, std::string> digestsOf(const fs::path &path, std::uintmax_t size)
{
    EVP_MD_CTX *sha256 = EVP_MD_CTX_new();
    EVP_MD_CTX *sha1 = EVP_MD_CTX_new();
    EVP_DigestInit_ex(sha256, EVP_sha256(), nullptr);
    EVP_DigestInit_ex(sha1, EVP_sha1(), nullptr);
    const std::string prefix = "blob " + std::to_string(size);
    EVP_DigestUpdate(sha1, prefix.c_str(), prefix.size() + 1);
    std::ifstream in(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        EVP_DigestUpdate(sha256, block.data(), got);
        EVP_DigestUpdate(sha1, block.data(), got);
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(sha256, out, &length);
    std::string content = hex(out, length);
    EVP_DigestFinal_ex(sha1, out, &length);
    std::string blob = hex(out, length);
    EVP_MD_CTX_free(sha256);
    EVP_MD_CTX_free(sha1);
    return {content, blob};
}

std::string sha1Of(const std::string &text)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(text.data(), text.size(), out, &length, EVP_sha1(), nullptr);
    return hex(out, length);
}

bool isSafeSegment(const std::string &segment)
{
    return !segment.empty() && segment != "." && segment != ".." && segment.find('/') == std::string::npos;
}

} // namespace

struct ModelHub::Impl
{
    struct FileInfo
    {
        std::uintmax_t size = 0;
        fs::file_time_type modified;
        std::string sha256;
        std::string gitBlob;
        bool lfs = false;
    };
    struct Break
    {
        std::size_t bytes = 0;
        bool hold = false;
    };

    explicit Impl(std::string r) : root(std::move(r)) {}

    const fs::path root;
    mutable std::mutex mutex; // guards everything below
    std::condition_variable released;
    std::map<std::string, FileInfo> infos; // by path
    std::vector<Request> requests;
    std::map<std::string, Break> breaks; // by file name, used once
    std::map<std::string, bool> corrupted;
    bool ignoresRange = false;
    int holding = 0;
    bool releasing = false;
    bool stopped = false;

    void record(const httplib::Request &req)
    {
        std::lock_guard lock(mutex);
        requests.push_back(
            {req.method, req.path, req.get_header_value("Range"), req.get_header_value("Authorization")});
    }

    std::optional<fs::path> repositoryFolder(const std::string &owner, const std::string &name) const
    {
        if (!isSafeSegment(owner) || !isSafeSegment(name))
            return std::nullopt;
        std::error_code error;
        const fs::path folder = root / owner / name;
        return fs::is_directory(folder, error) ? std::optional(folder) : std::nullopt;
    }

    FileInfo info(const fs::path &path)
    {
        std::error_code error;
        const auto size = fs::file_size(path, error);
        const auto modified = fs::last_write_time(path, error);
        {
            std::lock_guard lock(mutex);
            const auto known = infos.find(path.string());
            if (known != infos.end() && known->second.size == size && known->second.modified == modified)
                return known->second;
        }
        FileInfo fresh;
        fresh.size = size;
        fresh.modified = modified;
        std::tie(fresh.sha256, fresh.gitBlob) = digestsOf(path, size);
        fresh.lfs = path.extension() == ".safetensors" || size >= lfsThreshold;
        std::lock_guard lock(mutex);
        infos[path.string()] = fresh;
        return fresh;
    }

    std::vector<fs::path> filesOf(const fs::path &folder) const
    {
        std::vector<fs::path> files;
        std::error_code error;
        for (const auto &entry : fs::directory_iterator(folder, error)) {
            if (entry.is_regular_file(error))
                files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        return files;
    }

    // Stands for the repository's state: changes when any of its files does.
    std::string commit(const fs::path &folder)
    {
        std::string all;
        for (const fs::path &file : filesOf(folder))
            all += file.filename().string() + '\0' + info(file).sha256 + '\n';
        return sha1Of(all);
    }

    void resolve(const httplib::Request &req, httplib::Response &res)
    {
        record(req);
        const std::string owner = req.matches[1], name = req.matches[2], revision = req.matches[3],
                          file = req.matches[4];
        const auto folder = repositoryFolder(owner, name);
        if (!folder) {
            res.status = 403;
            return;
        }
        const std::string commitId = commit(*folder);
        res.set_header("X-Repo-Commit", commitId);
        std::error_code error;
        const fs::path path = *folder / file;
        if ((revision != "main" && revision != commitId) || !isSafeSegment(file) ||
            !fs::is_regular_file(path, error)) {
            res.status = 404;
            return;
        }
        const FileInfo known = info(path);
        if (!known.lfs)
            return serve(req, res, path, known, known.gitBlob);
        // The pointer file is what git stores; its id is the ETag the hub gives next to the linked one.
        const std::string pointer = "version https://git-lfs.github.com/spec/v1\noid sha256:" + known.sha256 +
                                    "\nsize " + std::to_string(known.size) + "\n";
        const std::string location = "/cdn-lfs/" + owner + "/" + name + "/" + known.sha256;
        res.status = 302;
        res.set_header("Location", location);
        res.set_header("ETag",
                       "\"" + sha1Of("blob " + std::to_string(pointer.size()) + '\0' + pointer) + "\"");
        res.set_header("X-Linked-Etag", "\"" + known.sha256 + "\"");
        res.set_header("X-Linked-Size", std::to_string(known.size));
        res.set_content("Found. Redirecting to " + location, "text/plain; charset=utf-8");
    }

    void cdn(const httplib::Request &req, httplib::Response &res)
    {
        record(req);
        const auto folder = repositoryFolder(req.matches[1], req.matches[2]);
        if (folder) {
            for (const fs::path &file : filesOf(*folder)) {
                const FileInfo known = info(file);
                if (known.sha256 == req.matches[3].str())
                    return serve(req, res, file, known, known.sha256.substr(0, 32));
            }
        }
        res.status = 404;
    }

    void serve(const httplib::Request &req, httplib::Response &res, const fs::path &path,
               const FileInfo &known, const std::string &etag)
    {
        res.set_header("ETag", "\"" + etag + "\"");
        res.set_header("Accept-Ranges", "bytes");
        if (req.method == "HEAD") {
            res.status = 200;
            res.set_header("Content-Length", std::to_string(known.size));
            return;
        }
        std::uintmax_t from = 0;
        std::uintmax_t to = known.size; // one past the last byte
        static const std::regex rangeForm(R"(bytes=(\d+)-(\d*))");
        std::smatch range;
        const std::string rangeText = req.get_header_value("Range");
        bool partial = false;
        {
            std::lock_guard lock(mutex);
            partial = !ignoresRange && std::regex_match(rangeText, range, rangeForm);
        }
        if (partial) {
            from = std::stoull(range[1]);
            if (range[2].length() > 0)
                to = std::min<std::uintmax_t>(to, std::stoull(range[2]) + 1);
            if (from >= known.size || from >= to) {
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(known.size));
                return;
            }
            res.status = 206;
            res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to - 1) +
                                                "/" + std::to_string(known.size));
        } else {
            res.status = 200;
        }

        const std::string file = path.filename().string();
        std::optional<Break> cut;
        bool corrupt = false;
        {
            std::lock_guard lock(mutex);
            if (const auto armed = breaks.find(file); armed != breaks.end()) {
                cut = armed->second;
                breaks.erase(armed);
            }
            corrupt = corrupted[file];
        }
        const std::uintmax_t flipped = known.size / 2;
        auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
        in->seekg(static_cast<std::streamoff>(from));
        // Streamed in blocks, without a length: the body can then be cut at any byte.
        res.set_chunked_content_provider(
            "application/octet-stream",
            [this, in, from, to, cut, corrupt, flipped](std::size_t sent, httplib::DataSink &sink) {
                const std::uintmax_t at = from + sent;
                if (at >= to) {
                    sink.done();
                    return true;
                }
                std::size_t length = static_cast<std::size_t>(std::min<std::uintmax_t>(sendBlock, to - at));
                if (cut) {
                    if (sent >= cut->bytes)
                        return cutOff(cut->hold);
                    length = std::min(length, cut->bytes - sent);
                }
                std::vector<char> block(length);
                in->read(block.data(), static_cast<std::streamsize>(length));
                if (static_cast<std::size_t>(in->gcount()) != length)
                    return false;
                if (corrupt && flipped >= at && flipped < at + length)
                    block[flipped - at] ^= 0x5a;
                return sink.write(block.data(), length);
            });
    }

    // Ends a transfer halfway; false makes the server close the connection.
    bool cutOff(bool hold)
    {
        if (!hold)
            return false;
        std::unique_lock lock(mutex);
        ++holding;
        released.wait(lock, [this] { return releasing || stopped; });
        --holding;
        if (holding == 0)
            releasing = false;
        return false;
    }
};

ModelHub::ModelHub(std::string root) : m_impl(std::make_unique<Impl>(std::move(root))) {}

ModelHub::~ModelHub()
{
    stop();
}

void ModelHub::mount(httplib::Server &server)
{
    server.Get(R"(/([^/]+)/([^/]+)/resolve/([^/]+)/([^/]+))",
               [impl = m_impl.get()](const httplib::Request &req, httplib::Response &res) {
                   impl->resolve(req, res);
               });
    server.Get(
        R"(/cdn-lfs/([^/]+)/([^/]+)/([0-9a-f]{64}))",
        [impl = m_impl.get()](const httplib::Request &req, httplib::Response &res) { impl->cdn(req, res); });
}

std::string ModelHub::commitOf(const std::string &repository)
{
    const auto slash = repository.find('/');
    const auto folder = m_impl->repositoryFolder(repository.substr(0, slash), repository.substr(slash + 1));
    return folder ? m_impl->commit(*folder) : std::string();
}

std::string ModelHub::etagOf(const std::string &repository, const std::string &file)
{
    const auto slash = repository.find('/');
    const auto folder = m_impl->repositoryFolder(repository.substr(0, slash), repository.substr(slash + 1));
    if (!folder)
        return {};
    const auto known = m_impl->info(*folder / file);
    return known.lfs ? known.sha256 : known.gitBlob;
}

std::vector<ModelHub::Request> ModelHub::requests() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->requests;
}

void ModelHub::breakOnce(const std::string &file, std::size_t bytes, bool hold)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->breaks[file] = {bytes, hold};
}

bool ModelHub::isHolding() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->holding > 0;
}

void ModelHub::release()
{
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->releasing = m_impl->holding > 0;
    }
    m_impl->released.notify_all();
}

void ModelHub::setCorrupted(const std::string &file, bool corrupted)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->corrupted[file] = corrupted;
}

void ModelHub::setIgnoresRange(bool ignores)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->ignoresRange = ignores;
}

void ModelHub::stop()
{
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->stopped = true;
    }
    m_impl->released.notify_all();
}

} // namespace nuvra::dev

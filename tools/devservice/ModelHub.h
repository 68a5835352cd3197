#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace httplib {
class Server;
}

namespace nuvra::dev {

// A stand-in for the Hugging Face hub's file routes, serving model folders from disk
// (root/<owner>/<name>/<file>; a link to a snapshot folder will do) with the hub's headers, so that the
// program's download can be tried without the real hub: HF_ENDPOINT=http://127.0.0.1:<port>. As
// huggingface.co answers: X-Repo-Commit on every answer of /<repo>/resolve/<revision>/<file>; small files
// come with their git blob id as the ETag; large ones
// (*.safetensors, and anything from 10 MB) get a redirect to /cdn-lfs/… that carries X-Linked-Etag (the
// content's sha256) and X-Linked-Size; byte ranges are served (206); an unknown repository is 403, a missing
// file 404.
class ModelHub
{
public:
    // One request as it arrived.
    struct Request
    {
        std::string method;
        std::string path;
        std::string range;         // the Range header, empty when none
        std::string authorization; // the Authorization header
    };

    explicit ModelHub(std::string root);
    ~ModelHub();
    ModelHub(const ModelHub &) = delete;
    ModelHub &operator=(const ModelHub &) = delete;

    // Adds the routes to a server: the development service's, or a test's own.
    void mount(httplib::Server &server);

    // The commit the hub names for a repository's folder, and the etag it gives one of its files.
    std::string commitOf(const std::string &repository);
    std::string etagOf(const std::string &repository, const std::string &file);

    // For tests of downloads.
    std::vector<Request> requests() const;
    // The next transfer of the file's bytes stops after `bytes` of them: the connection closes, at once or,
    // with hold, once release() is called.
    void breakOnce(const std::string &file, std::size_t bytes, bool hold);
    bool isHolding() const;
    void release();
    // Serves the file with one byte changed and its headers unchanged.
    void setCorrupted(const std::string &file, bool corrupted);
    // Answers a Range request with the whole file (200), as servers that cannot resume do.
    void setIgnoresRange(bool ignores);
    // Lets every held transfer end, for good: before the server stops.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace nuvra::dev

#include "DevService.h"

#include "ChunkAudio.h"
#include "ModelHub.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace nuvra::dev {

using nlohmann::json;

namespace {

// One piece of a transcript, with times in seconds from the start of the meeting. An empty
// captionId marks a piece that is never replaced, as with audio chunks and the scripted lines.
struct Segment
{
    double start = 0;
    double end = 0;
    // Unset for sound from the computer: segmentJson then leaves the key out, and assist shows
    // "Participantes".
    std::optional<std::string> name;
    std::string text;
    std::string captionId; // caption events are replaced by a later event with the same id
};

struct Meeting
{
    std::string id;
    std::string title;
    std::string platform;
    std::string kind;
    std::string createdAt;
    // Goes from "recording" to "done" in stopMeeting and never back. Chunks and the scripted
    // writer go on only while it is "recording".
    std::string status = "recording";
    bool hasNotes = false;
    bool tabAudio = false;
    double seconds = 0; // how far its audio or captions reach: what the account's minutes count
    std::vector<Segment> segments;
};

// Speaker and text pairs that writeExtensionMeeting cycles through by index modulo the array's
// size.
const std::array extensionLines = {
    std::pair{"Ana", "Bom dia, pessoal. Vamos começar pela revisão do cronograma."},
    std::pair{"Bruno", "A entrega do módulo de pagamentos atrasou dois dias."},
    std::pair{"Ana", "O que precisamos para recuperar esse tempo?"},
    std::pair{"Carla", "Posso ajudar com os testes a partir de quarta-feira."},
    std::pair{"Bruno", "Ótimo, então fechamos a versão na sexta."},
    std::pair{"Ana", "Combinado. Próximo assunto: a pesquisa com os clientes."},
};

std::string isoNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    // gmtime_r fills the caller's struct, so handlers on different threads don't share a static
    // buffer. The result is UTC, which the literal Z in the format states.
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

void reply(httplib::Response &res, int status, const json &body)
{
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void fail(httplib::Response &res, int status, const std::string &message)
{
    reply(res, status, json{{"error", message}});
}

// Returns the body if it is a JSON object; otherwise it has already answered 400, and the caller
// must return without writing another reply.
std::optional<json> jsonObjectBody(const httplib::Request &req, httplib::Response &res)
{
    // The false turns exceptions off: malformed text gives a discarded value, which the next test
    // catches.
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        fail(res, 400, "O corpo do pedido não é um objeto JSON.");
        return std::nullopt;
    }
    return body;
}

// Accepts plain digits only, so "1500" gives 1500 while "-5", "1.5" and the empty text of an
// absent form field give nullopt. The cap of 15 digits keeps stoll within 64 bits, so it can't
// throw for overflow.
std::optional<std::int64_t> wholeNumber(const std::string &text)
{
    if (text.empty() || text.size() > 15 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stoll(text);
}

json segmentJson(const Segment &segment)
{
    json out{{"start", segment.start}, {"end", segment.end}, {"text", segment.text}};
    if (segment.name)
        out["name"] = *segment.name;
    return out;
}

} // namespace

// Rounds to one decimal and swaps the point for the comma used in Portuguese: 12.34 becomes "12,3"
// and 9.98 becomes "10,0".
std::string decimalCommaText(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    std::string out = text;
    std::replace(out.begin(), out.end(), '.', ',');
    return out;
}

struct DevService::Impl
{
    // A seed of 0 asks for a random one; another value makes the sequence of keys and simulated
    // failures repeatable for the same order of requests. options is declared before random, so it
    // is already set when the seed is read from it.
    explicit Impl(DevServiceOptions o)
        : options(std::move(o)), random(options.seed ? options.seed : std::random_device{}())
    {}

    const DevServiceOptions options;
    httplib::Server server;
    std::thread serving;
    std::thread extensionWriter;
    std::unique_ptr<ModelHub> modelHub;

    std::mutex mutex; // guards everything below
    std::condition_variable stopping;
    bool stopped = false;
    std::mt19937_64 random;
    std::set<std::string> keys;
    // Pointers and references to a Meeting last only while the lock is held and nothing is added
    // or erased, since both can move the elements.
    std::vector<Meeting> meetings; // in creation order
    std::optional<std::string> assistantContext;
    // Only ever goes up, so the id of a deleted meeting is not given out again.
    int nextMeeting = 1;

    // Call with the lock held: it draws 40 hex digits from the generator shared with
    // injectFailure, so simulated failures also change which key comes next.
    std::string newKey()
    {
        std::uniform_int_distribution<int> hex(0, 15);
        std::string key;
        for (int i = 0; i < 40; ++i)
            key += "0123456789abcdef"[hex(random)];
        return key;
    }

    // Call with the lock held. The returned reference is good until the next change to the list;
    // keep the id if the meeting is needed later.
    Meeting &addMeeting(std::string title, std::string platform, std::string kind)
    {
        Meeting meeting;
        char id[32];
        // The width of 4 is a minimum: ids run dev-0001, dev-0002 and, past 9999, dev-10000.
        std::snprintf(id, sizeof id, "dev-%04d", nextMeeting++);
        meeting.id = id;
        meeting.title = std::move(title);
        meeting.platform = std::move(platform);
        meeting.kind = std::move(kind);
        meeting.createdAt = isoNow();
        meetings.push_back(std::move(meeting));
        return meetings.back();
    }

    Meeting *findMeeting(const std::string &id)
    {
        const auto found =
            std::find_if(meetings.begin(), meetings.end(), [&](const Meeting &m) { return m.id == id; });
        return found == meetings.end() ? nullptr : &*found;
    }

    // Summed afresh from the meetings on each call, so a deleted meeting no longer counts towards
    // the plan.
    double secondsUsed() const
    {
        double seconds = 0;
        for (const auto &meeting : meetings)
            seconds += meeting.seconds;
        return seconds;
    }

    // Without a limit this is always false. With a limit of 2 minutes it turns true at exactly 120
    // s; 119.9 s still passes.
    bool limitReached() const
    {
        return options.minutesLimit && secondsUsed() >= double(*options.minutesLimit) * 60;
    }

    static void addSegment(Meeting &meeting, Segment segment)
    {
        // Takes the furthest end, not a sum of lengths, so microphone and computer sound covering
        // the same stretch count once. It must read segment.end before the segment is moved away,
        // and it never goes down, even if a later caption ends earlier.
        meeting.seconds = std::max(meeting.seconds, segment.end);
        if (!segment.captionId.empty()) {
            const auto same =
                std::find_if(meeting.segments.begin(), meeting.segments.end(),
                             [&](const Segment &s) { return s.captionId == segment.captionId; });
            // A caption resent with the same id overwrites its earlier version in place, so the
            // segment count doesn't grow.
            if (same != meeting.segments.end()) {
                *same = std::move(segment);
                return;
            }
        }
        // The transcript reads in time order, whichever source's piece arrived first.
        const auto after = std::upper_bound(meeting.segments.begin(), meeting.segments.end(), segment.start,
                                            [](double start, const Segment &s) { return start < s.start; });
        // upper_bound finds the first segment that starts strictly later, so equal starts keep
        // their order of arrival: adding 5 to starts 0, 5, 10 puts it between 5 and 10.
        meeting.segments.insert(after, std::move(segment));
    }

    // Call with the lock held. Answers 401 and returns false for a request without a valid session key.
    bool signedIn(const httplib::Request &req, httplib::Response &res)
    {
        const std::string header = req.get_header_value("Authorization");
        const std::string prefix = "Bearer ";
        // rfind with position 0 can match only at the start, which makes it a prefix test. The
        // text after the prefix must equal a stored key exactly.
        if (header.rfind(prefix, 0) == 0 && keys.count(header.substr(prefix.size())))
            return true;
        fail(res, 401, "Sessão inválida ou expirada. Entre de novo.");
        return false;
    }

    // Call with the lock held. Answers and returns null when the account is not signed in or the meeting is
    // unknown.
    Meeting *meetingOf(const httplib::Request &req, httplib::Response &res)
    {
        if (!signedIn(req, res))
            return nullptr;
        // matches[1] is the id captured by the route's pattern, so this helper suits only routes
        // that have that group.
        Meeting *meeting = findMeeting(req.matches[1]);
        if (!meeting)
            fail(res, 404, "Reunião não encontrada.");
        return meeting;
    }

    // Call with the lock held. Here true means refused and already answered, the opposite sense of
    // signedIn.
    bool refuseOverLimit(httplib::Response &res)
    {
        if (!limitReached())
            return false;
        fail(res, 402, "Os minutos do plano acabaram.");
        return true;
    }

    // Decides, before routing, whether this request fails on purpose.
    httplib::Server::HandlerResponse injectFailure(const httplib::Request &req, httplib::Response &res)
    {
        if (options.failShare <= 0 || req.path.rfind("/api/", 0) != 0)
            return httplib::Server::HandlerResponse::Unhandled;
        // The generator is shared, so the draw needs the lock. It is released when this function
        // returns, before routing goes on to a handler that takes the same mutex.
        std::lock_guard lock(mutex);
        const double draw = std::uniform_real_distribution<double>(0, 1)(random);
        if (draw >= options.failShare)
            return httplib::Server::HandlerResponse::Unhandled;
        // One draw decides both whether and how to fail. With failShare 0.2, a draw below 0.1
        // gives the 503, from 0.1 up to 0.2 the broken transfer, and from 0.2 on the request is
        // routed normally.
        if (draw < options.failShare / 2) {
            fail(res, 503, "Serviço indisponível (falha simulada).");
        } else {
            // A provider that gives nothing makes the server close the connection after the headers: the
            // client sees a transfer that broke off, as with a dropped connection.
            res.status = 200;
            res.set_content_provider(64, "application/json",
                                     [](std::size_t, std::size_t, httplib::DataSink &) { return false; });
        }
        return httplib::Server::HandlerResponse::Handled;
    }

    void routes()
    {
        server.set_pre_routing_handler(
            [this](const auto &req, auto &res) { return injectFailure(req, res); });
        if (options.logRequests) {
            server.set_logger([](const httplib::Request &req, const httplib::Response &res) {
                std::fprintf(stderr, "%s %s %d\n", req.method.c_str(), req.path.c_str(), res.status);
            });
        }
        server.set_payload_max_length(64 * 1024 * 1024);

        server.Post("/api/auth/login", [this](const auto &req, auto &res) { login(req, res); });
        server.Post("/api/auth/logout", [this](const auto &req, auto &res) { logout(req, res); });
        server.Get("/api/me", [this](const auto &req, auto &res) { profile(req, res); });
        server.Get("/api/meetings", [this](const auto &req, auto &res) { listMeetings(req, res); });
        server.Post("/api/meetings", [this](const auto &req, auto &res) { createMeeting(req, res); });
        server.Get(R"(/api/meetings/([^/]+)/transcript)",
                   [this](const auto &req, auto &res) { transcript(req, res); });
        server.Post(R"(/api/meetings/([^/]+)/stop)",
                    [this](const auto &req, auto &res) { stopMeeting(req, res); });
        server.Delete(R"(/api/meetings/([^/]+))",
                      [this](const auto &req, auto &res) { deleteMeeting(req, res); });
        server.Post(R"(/api/meetings/([^/]+)/chunks)",
                    [this](const auto &req, auto &res) { chunk(req, res); });
        server.Post(R"(/api/meetings/([^/]+)/tab-audio)",
                    [this](const auto &req, auto &res) { tabAudio(req, res); });
        server.Post(R"(/api/meetings/([^/]+)/captions)",
                    [this](const auto &req, auto &res) { captions(req, res); });
        server.Get("/api/assistant", [this](const auto &req, auto &res) { readAssistant(req, res); });
        server.Put("/api/assistant", [this](const auto &req, auto &res) { writeAssistant(req, res); });
        server.Post(R"(/api/meetings/([^/]+)/assist)",
                    [this](const auto &req, auto &res) { assist(req, res); });
        if (!options.modelHubRoot.empty()) {
            modelHub = std::make_unique<ModelHub>(options.modelHubRoot);
            modelHub->mount(server);
        }
        server.set_error_handler([](const httplib::Request &, httplib::Response &res) {
            if (res.body.empty())
                fail(res, res.status,
                     "Erro " + std::to_string(res.status) + " no serviço de desenvolvimento.");
        });
    }

    // The checks use only the request and the const options, so the lock is taken just to create
    // the key. Each login adds a key and leaves earlier ones valid, so several sessions can be
    // open at once.
    void login(const httplib::Request &req, httplib::Response &res)
    {
        const auto body = jsonObjectBody(req, res);
        if (!body)
            return;
        const auto email = body->find("email");
        const auto password = body->find("password");
        if (email == body->end() || !email->is_string() || password == body->end() || !password->is_string())
            return fail(res, 400, "Informe \"email\" e \"password\".");
        std::string given = email->get<std::string>();
        std::string expected = options.email;
        // Both copies are lowered, so the e-mail matches whatever its case, while the password
        // must match exactly. The unsigned char parameter matters: tolower is undefined for
        // negative char values.
        const auto lower = [](std::string &text) {
            std::transform(text.begin(), text.end(), text.begin(),
                           [](unsigned char c) { return std::tolower(c); });
        };
        lower(given);
        lower(expected);
        if (given != expected || password->get<std::string>() != options.password)
            return fail(res, 401, "E-mail ou senha incorretos.");
        std::lock_guard lock(mutex);
        const std::string key = newKey();
        keys.insert(key);
        reply(res, 200, json{{"key", key}});
    }

    // Needs no valid session: an unknown or absent key erases nothing and the answer is still 200,
    // so repeating a logout does no harm.
    void logout(const httplib::Request &req, httplib::Response &res)
    {
        const std::string header = req.get_header_value("Authorization");
        std::lock_guard lock(mutex);
        if (header.rfind("Bearer ", 0) == 0)
            keys.erase(header.substr(7));
        reply(res, 200, json::object());
    }

    void profile(const httplib::Request &req, httplib::Response &res)
    {
        std::lock_guard lock(mutex);
        if (!signedIn(req, res))
            return;
        // minutesUsed drops the fraction: 119 s shows as 1. minutesLimit is added only when there
        // is one, so a plan without a limit has no such key.
        json plan{
            {"id", "dev"}, {"name", "Desenvolvimento"}, {"minutesUsed", std::int64_t(secondsUsed() / 60)}};
        if (options.minutesLimit)
            plan["minutesLimit"] = *options.minutesLimit;
        reply(res, 200,
              json{{"name", options.userName},
                   {"email", options.email},
                   {"verified", true},
                   {"isAdmin", false},
                   {"plan", plan},
                   {"avatarUrl", nullptr}});
    }

    static json summaryJson(const Meeting &meeting)
    {
        return json{{"id", meeting.id},
                    {"title", meeting.title},
                    {"platform", meeting.platform},
                    {"createdAt", meeting.createdAt},
                    {"status", meeting.status},
                    {"kind", meeting.kind},
                    {"hasNotes", meeting.hasNotes},
                    {"segmentCount", meeting.segments.size()}};
    }

    void listMeetings(const httplib::Request &req, httplib::Response &res)
    {
        std::lock_guard lock(mutex);
        if (!signedIn(req, res))
            return;
        json list = json::array();
        // Meetings are stored in creation order, so walking backwards lists the newest first.
        for (auto meeting = meetings.rbegin(); meeting != meetings.rend(); ++meeting)
            list.push_back(summaryJson(*meeting));
        reply(res, 200, list);
    }

    void createMeeting(const httplib::Request &req, httplib::Response &res)
    {
        std::lock_guard lock(mutex);
        // The limit is tested before the body is parsed, so an account out of minutes gets 402
        // even for a malformed request.
        if (!signedIn(req, res) || refuseOverLimit(res))
            return;
        const auto body = jsonObjectBody(req, res);
        if (!body)
            return;
        for (const char *field : {"title", "platform", "kind"}) {
            // The body is const, and operator[] on a const json requires the key to exist, so
            // contains has to come first.
            if (!body->contains(field) || !(*body)[field].is_string())
                return fail(res, 400, std::string("Informe \"") + field + "\" como texto.");
        }
        const Meeting &meeting = addMeeting((*body)["title"], (*body)["platform"], (*body)["kind"]);
        reply(res, 200, summaryJson(meeting));
    }

    void transcript(const httplib::Request &req, httplib::Response &res)
    {
        std::lock_guard lock(mutex);
        const Meeting *meeting = meetingOf(req, res);
        if (!meeting)
            return;
        json segments = json::array();
        for (const auto &segment : meeting->segments)
            segments.push_back(segmentJson(segment));
        // limitReached covers the whole account: minutes used in another meeting can set it here.
        reply(res, 200,
              json{{"status", meeting->status}, {"segments", segments}, {"limitReached", limitReached()}});
    }

    void stopMeeting(const httplib::Request &req, httplib::Response &res)
    {
        std::lock_guard lock(mutex);
        Meeting *meeting = meetingOf(req, res);
        if (!meeting)
            return;
        meeting->status = "done";
        meeting->hasNotes = true;
        stopping.notify_all();
        reply(res, 200, json::object());
    }

    void deleteMeeting(const httplib::Request &req, httplib::Response &res)
    {
        std::lock_guard lock(mutex);
        // Called for its checks alone; the erase below then matches by id. Threads that kept the
        // id, such as a chunk being decoded or the scripted writer, find the meeting gone at their
        // next lookup.
        if (!meetingOf(req, res))
            return;
        std::erase_if(meetings, [&](const Meeting &m) { return m.id == req.matches[1]; });
        reply(res, 200, json::object());
    }

    // Works in two locked phases with the decoding between them. The first turns away requests
    // that can't succeed before any audio is decoded; the second looks the meeting up again and
    // stores the result.
    void chunk(const httplib::Request &req, httplib::Response &res)
    {
        {
            // The inner block ends this lock. std::mutex is not recursive, so still holding it at
            // the second lock_guard below would be an error.
            std::lock_guard lock(mutex);
            Meeting *meeting = meetingOf(req, res);
            if (!meeting || refuseOverLimit(res))
                return;
            if (meeting->status != "recording")
                return fail(res, 409, "Esta reunião já foi encerrada.");
        }
        if (!req.is_multipart_form_data())
            return fail(res, 400, "O trecho deve vir como multipart/form-data.");
        const std::string source = req.get_file_value("source").content;
        // An absent field comes back as empty content, which wholeNumber turns into nullopt, so
        // missing and malformed numbers get the same 400.
        const auto startMs = wholeNumber(req.get_file_value("startMs").content);
        const auto durationMs = wholeNumber(req.get_file_value("durationMs").content);
        if (source != "mic" && source != "tab")
            return fail(res, 400, "O campo \"source\" deve ser \"mic\" ou \"tab\".");
        if (!startMs || !durationMs)
            return fail(res, 400, "Os campos \"startMs\" e \"durationMs\" devem ser números inteiros.");
        // A file name is required too, so a plain text field called "audio" is refused.
        if (!req.has_file("audio") || req.get_file_value("audio").filename.empty())
            return fail(res, 400, "Falta o arquivo de áudio (campo \"audio\").");

        // Decoding takes a while: outside the lock.
        const auto audio = checkChunkAudio(req.get_file_value("audio").content);
        if (const auto *reason = std::get_if<std::string>(&audio))
            return fail(res, 400, "Áudio recusado: " + *reason + ".");
        const double seconds = std::get<ChunkAudio>(audio).seconds;

        std::lock_guard lock(mutex);
        // The earlier pointer can't be reused: while the lock was free the meeting may have been
        // deleted, or the list may have moved in memory.
        Meeting *meeting = findMeeting(req.matches[1]);
        if (!meeting)
            return fail(res, 404, "Reunião não encontrada.");
        // Keeping a copy is optional and best effort: create_directories reports into error and
        // doesn't throw, and a failed write doesn't stop the chunk from being accepted. A file is
        // named like mic-30000.m4a, so the same source and start overwrite it.
        if (!options.keepAudioDir.empty()) {
            // The meeting's id is ours and the source one of two words: nothing from the request picks the path.
            const auto folder = std::filesystem::path(options.keepAudioDir) / meeting->id;
            std::error_code error;
            std::filesystem::create_directories(folder, error);
            std::ofstream(folder / (source + "-" + std::to_string(*startMs) + ".m4a"), std::ios::binary)
                << req.get_file_value("audio").content;
        }
        Segment segment;
        segment.start = double(*startMs) / 1000;
        // The end comes from the decoded length; durationMs is only checked for its form. A
        // startMs of 30000 with 9.98 s of audio spans 30.0 to 39.98 and is described as "10,0 s".
        segment.end = segment.start + seconds;
        if (source == "mic")
            segment.name = "Você";
        segment.text = "Trecho de " + decimalCommaText(seconds) + " s recebido " +
                       (source == "mic" ? "do microfone." : "do som do computador.");
        addSegment(*meeting, std::move(segment));
        reply(res, 200, json::object());
    }

    void tabAudio(const httplib::Request &req, httplib::Response &res)
    {
        std::lock_guard lock(mutex);
        Meeting *meeting = meetingOf(req, res);
        // Each check answers for itself when it fails. The body must be a JSON object, but none of
        // its fields is read.
        if (!meeting || !jsonObjectBody(req, res))
            return;
        meeting->tabAudio = true;
        reply(res, 200, json::object());
    }

    void captions(const httplib::Request &req, httplib::Response &res)
    {
        std::lock_guard lock(mutex);
        Meeting *meeting = meetingOf(req, res);
        if (!meeting || refuseOverLimit(res))
            return;
        const auto body = jsonObjectBody(req, res);
        if (!body)
            return;
        const auto events = body->find("events");
        if (events == body->end() || !events->is_array())
            return fail(res, 400, "Informe \"events\" como lista.");
        // Events are collected first and added only when all are valid, so one bad event refuses
        // the batch and leaves the transcript unchanged.
        std::vector<Segment> segments;
        for (const auto &event : *events) {
            const bool valid = event.is_object() && event.contains("id") && event["id"].is_string() &&
                               event.contains("name") && event["name"].is_string() &&
                               event.contains("text") && event["text"].is_string() &&
                               event.contains("start") && event["start"].is_number() &&
                               event.contains("end") && event["end"].is_number() && event.contains("self") &&
                               event["self"].is_boolean();
            if (!valid)
                return fail(res, 400, "Cada evento precisa de id, name, text, start, end e self.");
            // Filled by position, so the values must follow the order of Segment's fields: start,
            // end, name, text, captionId. "self" is required but not stored.
            segments.push_back(Segment{event["start"], event["end"], event["name"].get<std::string>(),
                                       event["text"], event["id"]});
        }
        // Added in the order sent, so if an id appears twice in one batch the later event wins.
        for (auto &segment : segments)
            addSegment(*meeting, std::move(segment));
        reply(res, 200, json::object());
    }

    void readAssistant(const httplib::Request &req, httplib::Response &res)
    {
        std::lock_guard lock(mutex);
        if (!signedIn(req, res))
            return;
        // Until a context has been saved the answer is an empty object; a saved empty text still
        // comes back as a "context" key.
        reply(res, 200, assistantContext ? json{{"context", *assistantContext}} : json::object());
    }

    void writeAssistant(const httplib::Request &req, httplib::Response &res)
    {
        std::lock_guard lock(mutex);
        if (!signedIn(req, res))
            return;
        const auto body = jsonObjectBody(req, res);
        if (!body)
            return;
        const auto context = body->find("context");
        if (context == body->end() || !context->is_string())
            return fail(res, 400, "Informe \"context\" como texto.");
        // There is one context for the whole account, and each write replaces it entirely.
        assistantContext = context->get<std::string>();
        reply(res, 200, json::object());
    }

    void assist(const httplib::Request &req, httplib::Response &res)
    {
        std::lock_guard lock(mutex);
        const Meeting *meeting = meetingOf(req, res);
        if (!meeting)
            return;
        const auto body = jsonObjectBody(req, res);
        if (!body)
            return;
        // A field that is absent or not a string reads as empty, so both question and context are
        // optional.
        const auto text = [&](const char *key) {
            const auto found = body->find(key);
            return found != body->end() && found->is_string() ? found->get<std::string>() : std::string();
        };
        if (meeting->segments.empty())
            return reply(res, 200, json{{"empty", true}});

        std::string answer = "Pelo que foi dito por último:\n";
        // Index of the first of the last three segments: with 5 it is 2, covering 2, 3 and 4. The
        // size is tested first because an unsigned subtraction would wrap for fewer than 3.
        const std::size_t first = meeting->segments.size() > 3 ? meeting->segments.size() - 3 : 0;
        for (std::size_t i = first; i < meeting->segments.size(); ++i) {
            const Segment &segment = meeting->segments[i];
            answer += "• " + segment.name.value_or("Participantes") + ": " + segment.text + "\n";
        }
        const std::string question = text("question");
        if (question.empty())
            answer += "Sugestão: retome o último ponto e pergunte se alguém tem dúvidas.";
        else
            answer += "Sobre “" + question + "”: responda ligando a pergunta ao último ponto acima.";
        // This is the context sent in the request, not the one saved through writeAssistant.
        if (!text("context").empty())
            answer += "\n(Levei em conta o contexto que você escreveu.)";
        reply(res, 200, json{{"text", answer}});
    }

    // Body of the extensionWriter thread: creates a meeting and adds one line per interval until
    // the service stops or the meeting is stopped or deleted. It holds the lock except while
    // waiting.
    void writeExtensionMeeting()
    {
        std::unique_lock lock(mutex);
        // Copies the id and keeps no reference, since other threads can change the list during
        // each wait.
        const std::string id = addMeeting("Reunião no navegador (extensão)", "Google Meet", "meeting").id;
        auto due = std::chrono::steady_clock::now();
        for (std::size_t line = 0; !stopped; ++line) {
            // Advanced from the previous due time and not from the current time, so small delays
            // don't add up.
            due += options.extensionInterval;
            // Releases the mutex while it sleeps. The predicate looks only at stopped, so other
            // wake-ups go back to waiting; a change to the meeting is seen below once the line is
            // due.
            if (stopping.wait_until(lock, due, [this] { return stopped; }))
                return;
            Meeting *meeting = findMeeting(id);
            if (stopped || !meeting || meeting->status != "recording")
                return;
            const double start =
                double(line) * std::chrono::duration<double>(options.extensionInterval).count();
            const auto &[name, text] = extensionLines[line % extensionLines.size()];
            // The empty captionId makes addSegment insert each line anew, even when the script
            // comes round again.
            addSegment(*meeting, Segment{start, start + 3.5, std::string(name), text, {}});
        }
    }
};

DevService::DevService(DevServiceOptions options) : m_impl(std::make_unique<Impl>(std::move(options)))
{
    m_impl->routes();
}

DevService::~DevService()
{
    stop();
}

// Returns the port in use, or -1 if binding failed, in which case no thread is started. Port 0
// lets the system choose a free one.
int DevService::start(int port)
{
    const int bound = port == 0 ? m_impl->server.bind_to_any_port("127.0.0.1")
                                : (m_impl->server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound < 0)
        return -1;
    // Binding was done on the caller's thread so that its result could be returned;
    // listen_after_bind then blocks here until the server is stopped. The raw pointer stays valid
    // because the destructor calls stop, which joins the threads before m_impl is freed.
    m_impl->serving = std::thread([impl = m_impl.get()] { impl->server.listen_after_bind(); });
    if (m_impl->options.extensionMeeting)
        m_impl->extensionWriter = std::thread([impl = m_impl.get()] { impl->writeExtensionMeeting(); });
    return bound;
}

// May be called again, as the destructor does after an explicit stop: the joinable tests skip
// threads that never started or were already joined.
void DevService::stop()
{
    {
        // Setting the flag under the lock means the writer can't miss it between testing its
        // predicate and going to sleep. The block ends before the joins because handlers and the
        // writer need the mutex to finish.
        std::lock_guard lock(m_impl->mutex);
        m_impl->stopped = true;
    }
    m_impl->stopping.notify_all();
    m_impl->server.stop();
    if (m_impl->serving.joinable())
        m_impl->serving.join();
    if (m_impl->extensionWriter.joinable())
        m_impl->extensionWriter.join();
}

} // namespace nuvra::dev

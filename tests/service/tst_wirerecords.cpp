/*
 * Pins down which JSON bodies the reply types of the service accept and which values come out of
 * them. A table pairs a record name and a body with the expected verdict, and a helper maps the
 * name to a C++ type, because a table cell cannot hold a type. Further tests look inside the
 * decoded values, at optional fields, 64-bit numbers and text, and at the wording of errors.
 * Nothing is sent over a network, and no state passes from one test to the next.
 */
#include "service/WireRecords.h"

#include <QTest>

using namespace nuvra;

namespace {

// Gives an empty optional when the body does not fit T. The reason goes to error if the caller
// passes one; the default of null is for callers that just want the verdict.
template <typename T>
std::optional<T> decode(const QByteArray &body, std::string *error = nullptr)
{
    return json::decodeBody<T>(body, error);
}

// Decodes body as the named reply type; gives the decoder's error, or an empty string on success.
std::string decodeAs(const QString &record, const QByteArray &body)
{
    // Returned as it stands when no name below matches, so a row with a misspelt record that
    // should decode fails with this text.
    std::string error = "no such record";
    // Takes the finished result as its argument, so the decoder has already written its message by
    // the time error is read here. It is generic because each record yields a different type.
    const auto attempt = [&](auto decoded) { return decoded ? std::string() : error; };
    // Two optionals are nested here: the outer one is the decoder's verdict, the inner one is
    // empty for a null body. A null profile therefore counts as decoded.
    if (record == "profile")
        return attempt(decode<std::optional<UserProfile>>(body, &error));
    if (record == "meeting")
        return attempt(decode<MeetingSummary>(body, &error));
    if (record == "meetings")
        return attempt(decode<std::vector<MeetingSummary>>(body, &error));
    if (record == "transcript")
        return attempt(decode<TranscriptTail>(body, &error));
    if (record == "auth")
        return attempt(decode<AuthResponse>(body, &error));
    if (record == "empty")
        return attempt(decode<Empty>(body, &error));
    if (record == "optionalEmpty")
        return attempt(decode<std::optional<Empty>>(body, &error));
    return error;
}

// Carries no optional field. The rows use it whole, repeated in a list, and cut short.
const QByteArray meeting = R"({"id":"m1","title":"T","createdAt":"2026-12-16T10:00:00Z","status":"recording"})";

} // namespace

class TestWireRecords : public QObject
{
    Q_OBJECT

private slots:
    // The rows work out a few rules: unknown keys are ignored, an optional field may be missing or
    // null, a required one may not, and a value of the wrong JSON type is refused rather than
    // converted. One bad part fails the whole body.
    void decoding_data()
    {
        QTest::addColumn<QString>("record");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("decodes");

        // The key "extra" is not part of the record and must not get in the way.
        QTest::newRow("profile full") << "profile" << QByteArray(R"({"name":"A","email":"a@b","verified":true,"isAdmin":false,"plan":{"id":"p","name":"Pro","minutesLimit":600,"minutesUsed":12},"avatarUrl":"x","extra":[1]})") << true;
        QTest::newRow("profile null") << "profile" << QByteArray("null") << true;
        QTest::newRow("profile empty object") << "profile" << QByteArray("{}") << true;
        QTest::newRow("profile verified as text") << "profile" << QByteArray(R"({"verified":"true"})") << false;
        QTest::newRow("profile name as number") << "profile" << QByteArray(R"({"name":1})") << false;
        // A number does not stand in for a boolean, not even 1.
        QTest::newRow("profile isAdmin as number") << "profile" << QByteArray(R"({"isAdmin":1})") << false;
        QTest::newRow("profile is an array") << "profile" << QByteArray("[]") << false;
        // Whole-number fields go by the value, not by the spelling: 12.5 would lose its fraction
        // and is refused, while 12.0 in the next row is 12 and passes.
        QTest::newRow("plan minutesUsed 12.5") << "profile" << QByteArray(R"({"plan":{"id":"p","name":"n","minutesUsed":12.5}})") << false;
        QTest::newRow("plan minutesUsed 12.0") << "profile" << QByteArray(R"({"plan":{"id":"p","name":"n","minutesUsed":12.0}})") << true;
        QTest::newRow("plan minutesUsed as text") << "profile" << QByteArray(R"({"plan":{"id":"p","name":"n","minutesUsed":"12"}})") << false;
        QTest::newRow("plan minutesUsed as boolean") << "profile" << QByteArray(R"({"plan":{"id":"p","name":"n","minutesUsed":true}})") << false;
        // One more than a signed 64-bit number can hold. It has to be refused, not wrapped round
        // to a negative value; the next row is the largest that fits.
        QTest::newRow("plan minutesLimit 2^63") << "profile" << QByteArray(R"({"plan":{"id":"p","name":"n","minutesLimit":9223372036854775808}})") << false;
        QTest::newRow("plan minutesLimit 2^63-1") << "profile" << QByteArray(R"({"plan":{"id":"p","name":"n","minutesLimit":9223372036854775807}})") << true;
        // Decoding checks the type and not the sense of a number, so code that uses the limit can
        // meet a negative one.
        QTest::newRow("plan minutesLimit negative") << "profile" << QByteArray(R"({"plan":{"id":"p","name":"n","minutesLimit":-5}})") << true;
        // The plan as a whole may be missing, but one that is present needs its id.
        QTest::newRow("plan without id") << "profile" << QByteArray(R"({"plan":{"name":"n"}})") << false;
        QTest::newRow("plan null") << "profile" << QByteArray(R"({"plan":null})") << true;
        QTest::newRow("meeting minimal") << "meeting" << meeting << true;
        QTest::newRow("meeting optional nulls") << "meeting" << QByteArray(R"({"id":"m","title":"T","createdAt":"c","status":"s","platform":null,"kind":null,"hasNotes":null,"segmentCount":null})") << true;
        QTest::newRow("meeting id null") << "meeting" << QByteArray(R"({"id":null,"title":"T","createdAt":"c","status":"s"})") << false;
        QTest::newRow("meeting id as number") << "meeting" << QByteArray(R"({"id":7,"title":"T","createdAt":"c","status":"s"})") << false;
        QTest::newRow("meeting without createdAt") << "meeting" << QByteArray(R"({"id":"m","title":"T","status":"s"})") << false;
        // Keys are matched with their case, so "ID" leaves the required id missing.
        QTest::newRow("meeting key case differs") << "meeting" << QByteArray(R"({"ID":"m","title":"T","createdAt":"c","status":"s"})") << false;
        QTest::newRow("meeting segmentCount 3.5") << "meeting" << QByteArray(R"({"id":"m","title":"T","createdAt":"c","status":"s","segmentCount":3.5})") << false;
        QTest::newRow("meetings list") << "meetings" << "[" + meeting + "," + meeting + "]" << true;
        QTest::newRow("meetings empty list") << "meetings" << QByteArray("[]") << true;
        // The first meeting is good, yet no partial list is returned.
        QTest::newRow("meetings one lacks createdAt") << "meetings" << "[" + meeting + R"(,{"id":"m","title":"T","status":"s"}])" << false;
        // Unlike the profile, a list has no null form; a service without meetings has to send [].
        QTest::newRow("meetings null") << "meetings" << QByteArray("null") << false;
        // The start is written as an integer and the end as a fraction, and both fit the same kind
        // of field.
        QTest::newRow("transcript") << "transcript" << QByteArray(R"({"status":"recording","segments":[{"start":12,"end":13.5,"name":null,"text":"oi"}]})") << true;
        QTest::newRow("transcript segments missing") << "transcript" << QByteArray(R"({"status":"recording"})") << false;
        QTest::newRow("transcript status null") << "transcript" << QByteArray(R"({"status":null,"segments":[]})") << false;
        // The second segment has its start as text, which fails the good first segment along with
        // it.
        QTest::newRow("transcript one bad segment") << "transcript" << QByteArray(R"({"status":"s","segments":[{"start":1,"end":2,"text":"a"},{"start":"1","end":2,"text":"b"}]})") << false;
        QTest::newRow("transcript segment without text") << "transcript" << QByteArray(R"({"status":"s","segments":[{"start":1,"end":2}]})") << false;
        QTest::newRow("transcript limitReached as text") << "transcript" << QByteArray(R"({"status":"s","segments":[],"limitReached":"yes"})") << false;
        QTest::newRow("auth") << "auth" << QByteArray(R"({"key":"k"})") << true;
        QTest::newRow("auth without key") << "auth" << QByteArray(R"({"token":"k"})") << false;
        // This type accepts any well-formed JSON value, as the rows down to "false" show; the
        // content is not looked at.
        QTest::newRow("empty from object") << "empty" << QByteArray(R"({"ok":true})") << true;
        QTest::newRow("empty from array") << "empty" << QByteArray("[]") << true;
        QTest::newRow("empty from null") << "empty" << QByteArray("null") << true;
        QTest::newRow("empty from string") << "empty" << QByteArray("\"x\"") << true;
        QTest::newRow("empty from number") << "empty" << QByteArray("3") << true;
        QTest::newRow("empty from false") << "empty" << QByteArray("false") << true;
        // A body of no bytes is not JSON, so even the type that ignores content refuses it.
        QTest::newRow("empty from empty body") << "empty" << QByteArray() << false;
        QTest::newRow("empty from html") << "empty" << QByteArray("<html></html>") << false;
        QTest::newRow("optional empty from null") << "optionalEmpty" << QByteArray("null") << true;
        QTest::newRow("optional empty from empty body") << "optionalEmpty" << QByteArray() << false;
        // The first 20 bytes end just after the quote that opens the title's value, so the text
        // breaks off inside a string.
        QTest::newRow("truncated json") << "meeting" << meeting.left(20) << false;
        // Written with escapes because a raw string literal would keep \xff as four characters.
        // The byte 0xff cannot occur in UTF-8.
        QTest::newRow("invalid utf-8 in text") << "auth" << QByteArray("{\"key\":\"\xff\"}") << false;
    }

    void decoding()
    {
        QFETCH(QString, record);
        QFETCH(QByteArray, body);
        QFETCH(bool, decodes);
        const std::string error = decodeAs(record, body);
        // On a mismatch the message is the decoder's error, or "decoded" when a body passed that
        // should have been refused.
        QVERIFY2(error.empty() == decodes, error.empty() ? "decoded" : error.c_str());
    }

    void profile_supportsAvatarTellsAPresentKeyFromAMissingOne()
    {
        const auto withNull = decode<std::optional<UserProfile>>(R"({"name":"A","avatarUrl":null})");
        // The first half says the body decoded, the second that it was not null; both must hold
        // before the fields can be read.
        QVERIFY(withNull && *withNull);
        QCOMPARE((*withNull)->name, std::optional<QString>("A"));
        QCOMPARE((*withNull)->avatarUrl, std::nullopt);
        // The avatarUrl is empty both when the key is null and when it is missing, so this flag is
        // what keeps the two apart: it is true because the key was there.
        QVERIFY((*withNull)->supportsAvatar);

        const auto without = decode<std::optional<UserProfile>>(R"({"name":"A"})");
        QVERIFY(without && *without);
        QVERIFY(!(*without)->supportsAvatar);

        const auto none = decode<std::optional<UserProfile>>("null");
        QVERIFY(none && !*none);
    }

    void transcript_decodesValuesAsTheServiceSentThem()
    {
        const auto tail = decode<TranscriptTail>(
            R"({"status":"recording","segments":[{"start":12,"end":13.5,"name":null,"text":"Olá, ação…"},{"start":0.25,"end":1,"name":"Ana","text":"b"}]})");
        QVERIFY(tail);
        // A missing flag stays unknown and does not turn into false.
        QCOMPARE(tail->limitReached, std::nullopt);
        QCOMPARE(tail->segments.size(), std::size_t(2));
        // The numbers can be compared exactly, because 12, 13.5 and 0.25 have exact binary forms.
        QCOMPARE(tail->segments[0], (Segment{12.0, 13.5, std::nullopt, QStringLiteral("Olá, ação…")}));
        QCOMPARE(tail->segments[1], (Segment{0.25, 1.0, QStringLiteral("Ana"), QStringLiteral("b")}));
    }

    void plan_decodesWholeNumbersIn64Bits()
    {
        // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold. Going through
        // a double would give a value ending in 992. The other number, 1e3, is written as a
        // floating value but is whole, so it must come out as 1000.
        const auto profile = decode<UserProfile>(R"({"plan":{"id":"p","name":"n","minutesLimit":9007199254740993,"minutesUsed":1e3}})");
        QVERIFY(profile && profile->plan);
        QCOMPARE(profile->plan->minutesLimit, std::optional<qint64>(9007199254740993LL));
        QCOMPARE(profile->plan->minutesUsed, std::optional<qint64>(1000));
    }

    void errors_nameTheKeyAndKeepTheLibraryMessage()
    {
        std::string error;
        QVERIFY(!decode<TranscriptTail>(R"({"status":"s","segments":[{"start":1,"end":2,"text":5}]})", &error));
        // The path leads from the root of the body to the bad value, with list positions counted
        // from 0, and the library's explanation follows.
        QCOMPARE(error, std::string(".segments[0].text: type must be string, but is number"));
        // Text that is not JSON has no key to name, so the library's message is expected from its
        // very first character.
        QVERIFY(!decode<MeetingSummary>("{", &error));
        QVERIFY2(error.find("[json.exception.parse_error") == 0, error.c_str());
    }
};

QTEST_GUILESS_MAIN(TestWireRecords)
#include "tst_wirerecords.moc"
